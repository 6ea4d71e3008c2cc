#!/usr/bin/env python3
"""A native shell in another language: Python through ctypes, with nothing
but the standard library, loading libquorvane_client.so.1 as any language's
FFI would. It starts the backend through the real launcher, waits for it,
verifies it, calls it and stops it, printing what it did.

Usage: native_shell.py LIBRARY LAUNCHER INSTALL_ROOT DATA_DIR

INSTALL_ROOT is an installation of the launcher (QUORVANE_ROOT: a .venv and
a backend/ with the example backend); DATA_DIR an absolute directory for its
data. Exits 0 when everything went as it should, 1 with the reason when not.
"""

from __future__ import annotations

import ctypes
import http.client
import json
import os
import socket
import subprocess
import sys

OK, REFUSED, FAILED, TIMEOUT, EXITED, INVALID = range(6)
STEPS = ["none", "data directory", "files", "announcement", "process", "owner", "proof",
         "call", "wait", "stop"]
TOKEN_LENGTH = 64


class BackendInfo(ctypes.Structure):
    _fields_ = [("pid", ctypes.c_int), ("port", ctypes.c_int), ("fd", ctypes.c_int),
                ("token", ctypes.c_char * (TOKEN_LENGTH + 1))]


class Failure(Exception):
    pass


def load(path: str) -> ctypes.CDLL:
    lib = ctypes.CDLL(path)
    p, i, err = ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(ctypes.c_void_p)
    pint, info = ctypes.POINTER(ctypes.c_int), ctypes.POINTER(BackendInfo)
    signatures = {
        "quorvane_error_step": (i, [p]),
        "quorvane_error_message": (ctypes.c_char_p, [p]),
        "quorvane_error_errno": (i, [p]),
        "quorvane_error_free": (None, [p]),
        "quorvane_free": (None, [p]),
        "quorvane_data_dir": (i, [ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(p), err]),
        "quorvane_client_new": (i, [ctypes.c_char_p, ctypes.POINTER(p), err]),
        "quorvane_client_free": (None, [p]),
        "quorvane_client_set_timeout_ms": (i, [p, i, err]),
        "quorvane_client_wait": (i, [p, i, i, i, pint, info, err]),
        "quorvane_client_connect": (i, [p, info, err]),
        "quorvane_client_take_fd": (i, [p]),
        "quorvane_verify_socket": (i, [i, info, err]),
        "quorvane_client_request": (i, [p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
                                        ctypes.c_size_t, ctypes.c_char_p, ctypes.POINTER(p),
                                        err]),
        "quorvane_reply_status": (i, [p]),
        "quorvane_reply_body": (p, [p, ctypes.POINTER(ctypes.c_size_t)]),
        "quorvane_reply_free": (None, [p]),
        "quorvane_client_stop": (i, [p, i, pint, err]),
        "quorvane_stop_leftover": (i, [ctypes.c_char_p, i, pint, err]),
        "quorvane_client_version": (ctypes.c_char_p, []),
    }
    for name, (restype, argtypes) in signatures.items():
        fn = getattr(lib, name)
        fn.restype, fn.argtypes = restype, argtypes
    return lib


class Library:
    """The C calls, each raising Failure with the library's step and reason
    unless it returned QUORVANE_OK."""

    def __init__(self, path: str) -> None:
        self.c = load(path)

    def _check(self, what: str, status: int, err: ctypes.c_void_p) -> None:
        if status == OK:
            return
        step = self.c.quorvane_error_step(err)
        message = self.c.quorvane_error_message(err).decode("utf-8", "replace")
        errno = self.c.quorvane_error_errno(err)
        self.c.quorvane_error_free(err)
        raise Failure("%s: status %d, step %s, errno %d: %s"
                      % (what, status, STEPS[step] if 0 <= step < len(STEPS) else step,
                         errno, message))

    def call(self, what: str, fn_name: str, *args: object) -> None:
        err = ctypes.c_void_p()
        status = getattr(self.c, fn_name)(*args, ctypes.byref(err))
        self._check(what, status, err)

    def data_dir(self, environ: dict[str, str]) -> str:
        entries = [("%s=%s" % kv).encode() for kv in environ.items()]
        envp = (ctypes.c_char_p * (len(entries) + 1))(*entries, None)
        out = ctypes.c_void_p()
        self.call("quorvane_data_dir", "quorvane_data_dir", envp, ctypes.byref(out))
        try:
            return ctypes.string_at(out.value).decode()
        finally:
            self.c.quorvane_free(out)

    def request(self, client: ctypes.c_void_p, method: str, path: str,
                body: object = None) -> tuple[int, object]:
        data = None if body is None else json.dumps(body).encode()
        reply = ctypes.c_void_p()
        self.call("%s %s" % (method, path), "quorvane_client_request", client, method.encode(),
                  path.encode(), data, len(data or b""),
                  None if data is None else b"application/json", ctypes.byref(reply))
        try:
            length = ctypes.c_size_t()
            raw = ctypes.string_at(self.c.quorvane_reply_body(reply, ctypes.byref(length)),
                                   length.value)
            return self.c.quorvane_reply_status(reply), json.loads(raw) if raw else None
        finally:
            self.c.quorvane_reply_free(reply)


def expect(what: str, ok: bool) -> None:
    if not ok:
        raise Failure(what)


def run(library: str, launcher: str, root: str, data_dir: str) -> None:
    lib = Library(library)
    print("== loaded %s, version %s" % (library, lib.c.quorvane_client_version().decode()))
    resolved = lib.data_dir({"QUORVANE_DATA_DIR": ' "%s" ' % data_dir})
    print("== the data directory the launcher will give the backend: %s" % resolved)
    expect("the data directory is the one given", resolved == data_dir)

    env = dict(os.environ, QUORVANE_ROOT=root, QUORVANE_DATA_DIR=data_dir)
    launcher_proc = subprocess.Popen([launcher], env=env, stdin=subprocess.DEVNULL)
    print("== started the launcher, pid %d" % launcher_proc.pid)
    client = ctypes.c_void_p()
    try:
        lib.call("quorvane_client_new", "quorvane_client_new", data_dir.encode(),
                 ctypes.byref(client))
        lib.call("quorvane_client_set_timeout_ms", "quorvane_client_set_timeout_ms", client, 10000)
        info = BackendInfo()
        exit_status = ctypes.c_int(-1)
        lib.call("waiting for the backend", "quorvane_client_wait", client, launcher_proc.pid, -1,
                 60000, ctypes.byref(exit_status), ctypes.byref(info))
        print("== verified: backend pid %d on 127.0.0.1:%d, a token of %d hex digits"
              % (info.pid, info.port, len(info.token)))
        expect("a verified connection", info.fd >= 0)

        status, body = lib.request(client, "GET", "/health")
        print("== GET /health -> %d %s" % (status, json.dumps(body)))
        expect("GET /health answers 200", status == 200)
        status, body = lib.request(client, "POST", "/notes", {"text": "from ctypes"})
        print("== POST /notes {\"text\": \"from ctypes\"} -> %d %s" % (status, json.dumps(body)))
        expect("POST /notes answers 201", status == 201)
        status, body = lib.request(client, "GET", "/notes")
        print("== GET /notes -> %d %s" % (status, json.dumps(body)))
        expect("the note is there",
               status == 200 and isinstance(body, list) and
               any(n.get("text") == "from ctypes" for n in body))

        # The shell's own HTTP client: its socket verified before the token
        # goes out on it.
        with socket.create_connection(("127.0.0.1", info.port), timeout=10) as sock:
            lib.call("quorvane_verify_socket", "quorvane_verify_socket", sock.fileno(),
                     ctypes.byref(info))
            conn = http.client.HTTPConnection("127.0.0.1", info.port, timeout=10)
            conn.sock = sock
            conn.request("GET", "/notes",
                         headers={"Authorization": "Bearer " + info.token.decode()})
            reply = conn.getresponse()
            print("== its own socket verified, then GET /notes on it -> %d" % reply.status)
            expect("GET /notes on the shell's own socket answers 200", reply.status == 200)
            reply.read()

        in_order = ctypes.c_int(0)
        lib.call("stopping the backend", "quorvane_client_stop", client, 20000,
                 ctypes.byref(in_order))
        print("== stopped: %s" % ("in order" if in_order.value else "NOT in order"))
        expect("the stop was in order", in_order.value == 1)
        # The library observed the launcher and never reaped it: its status
        # is still the shell's to collect.
        code = launcher_proc.wait(timeout=20)
        print("== the launcher exited with %d (collected by the shell itself)" % code)
        expect("the launcher exits 0", code == 0)
    finally:
        lib.c.quorvane_client_free(client)
        if launcher_proc.poll() is None:
            launcher_proc.kill()
            launcher_proc.wait()


def main(argv: list[str]) -> int:
    if len(argv) != 5:
        print("Usage: native_shell.py LIBRARY LAUNCHER INSTALL_ROOT DATA_DIR", file=sys.stderr)
        return 2
    try:
        run(*argv[1:])
    except Failure as e:
        print("== native shell FAILED: %s" % e, file=sys.stderr)
        return 1
    print("== native shell done")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
