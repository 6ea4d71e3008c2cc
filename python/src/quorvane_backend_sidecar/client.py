"""A client for the application: it finds the backend, verifies it before
the token goes out, calls it, and stops it.

    from quorvane_backend_sidecar import client

    backend = client.Client(data_dir)
    status, body = backend.call("GET", "/notes")
    backend.stop()

Before the token is sent anywhere, the client verifies, and refuses with
`Refused` and the reason:

1. <data>/.run is a directory (not a link), owned by the user, not
   writable by group or others; <data>/.run/backend.json a regular file
   (not a link), owned by the user, mode 0600;
2. backend.json speaks a contract version with the proof (2 or later), and
   names a pid that is alive and the user's;
3. on each connection it makes: the server end of it is owned by the user
   (`peer`, asked from the client's side);
4. on a fresh connection, before the token: `GET /health?nonce=N` with a
   nonce of 256 random bits answers exactly {"proof": P}, and P is the
   token's proof for that nonce and port (`proof`). Only then does the
   token go out, on that same connection.

A connection is kept for the next call while the backend keeps it open;
a new one is verified again from step 1, so a relaunch's new port and
token are picked up and a stale backend.json is never trusted.

The checks are pure functions of what was read (`check_run_dir`,
`check_announcement_file`, `parse_announcement`, `check_proof_reply`);
the I/O is in `read_announcement`, `Client`.
"""

from __future__ import annotations

import http.client
import json
import os
import secrets
import select
import socket
import stat
import time
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from typing import Any, TypeGuard

from . import peer, proof

# The first version of backend.json whose backend gives the proof.
PROOF_CONTRACT = 2
RUN_DIR = ".run"
ANNOUNCEMENT = "backend.json"
NONCE_BYTES = 32
# backend.json is a few dozen bytes; anything much larger is not one.
ANNOUNCEMENT_LIMIT = 4096


class Error(Exception):
    """A call that could not be made; the message says why."""


class Refused(Error):
    """The backend was not verified; the token was not sent."""


@dataclass(frozen=True)
class Announcement:
    contract: int
    pid: int
    port: int
    token: str


# White space as the launcher trims it: Unicode's White_Space property
# (str.isspace also takes the separators U+001C to U+001F, which it does not).
_WHITE_SPACE = "\t\n\x0b\x0c\r \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B))) \
    + "\u2028\u2029\u202f\u205f\u3000"


def _present(env: Mapping[str, str], name: str) -> str | None:
    """The variable's value when it is set and valid UTF-8 (os.environ keeps
    other bytes as lone surrogates): the launcher takes any other as unset."""
    value = env.get(name)
    if value is None:
        return None
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        return None
    return value


def _clean(text: str) -> str:
    """The launcher's cleaning of a path: surrounding white space, then
    double quotes, then a \\\\?\\, //?/ or /?/ prefix removed."""
    text = text.strip(_WHITE_SPACE).lstrip('"').rstrip('"')
    for prefix in ("\\\\?\\", "//?/", "/?/"):
        if text.startswith(prefix):
            return text[len(prefix):]
    return text


def _join(base: str, name: str) -> str:
    return base + ("/" if base and not base.endswith("/") else "") + name


def default_data_dir(environ: Mapping[str, str] | None = None) -> str:
    """The data directory the launcher gives the backend as
    QUORVANE_DATA_DIR, by the launcher's rules: QUORVANE_DATA_DIR, else
    $XDG_DATA_HOME/quorvane, else $HOME/.local/share/quorvane, else
    quorvane-data. A variable that is set counts even when it is empty; one
    that is not valid UTF-8 counts as unset. The result is cleaned of
    surrounding white space and double quotes, as the backend is given it.
    Refused when it is relative: the launcher would resolve it against its
    own working directory, which the application cannot know."""
    env = os.environ if environ is None else environ
    data = _present(env, "QUORVANE_DATA_DIR")
    xdg = _present(env, "XDG_DATA_HOME")
    home = _present(env, "HOME")
    if data is not None:
        directory = _clean(data)
    elif xdg is not None:
        directory = _join(xdg, "quorvane")
    elif home is not None:
        directory = _join(_join(_join(home, ".local"), "share"), "quorvane")
    else:
        directory = "quorvane-data"
    directory = _clean(directory)
    if not directory.startswith("/"):
        raise Refused('the data directory "%s" is not an absolute path' % directory)
    return directory


# --- pure checks -----------------------------------------------------------

def check_run_dir(st: os.stat_result, uid: int) -> str | None:
    """Why the .run directory (its lstat) cannot be trusted, or None."""
    if not stat.S_ISDIR(st.st_mode):
        return "it is not a directory"
    if st.st_uid != uid:
        return "it belongs to uid %d, not to this user (uid %d)" % (st.st_uid, uid)
    if st.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
        return "group or others may write to it (mode %04o)" % stat.S_IMODE(st.st_mode)
    return None


def check_announcement_file(st: os.stat_result, uid: int) -> str | None:
    """Why backend.json (its fstat) cannot be trusted, or None."""
    if not stat.S_ISREG(st.st_mode):
        return "it is not a regular file"
    if st.st_uid != uid:
        return "it belongs to uid %d, not to this user (uid %d)" % (st.st_uid, uid)
    if stat.S_IMODE(st.st_mode) != 0o600:
        return "its mode is %04o, not 0600" % stat.S_IMODE(st.st_mode)
    return None


def _whole_number(value: Any) -> TypeGuard[int]:
    return isinstance(value, int) and not isinstance(value, bool)


def parse_announcement(data: bytes) -> Announcement:
    """backend.json's content, or Refused with the reason."""
    try:
        doc = json.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        raise Refused("backend.json is not JSON") from None
    if not isinstance(doc, dict):
        raise Refused("backend.json is not a JSON object")
    version = doc.get("contract")
    if version is None or (_whole_number(version) and version < PROOF_CONTRACT):
        raise Refused(
            "backend.json is of contract version %s, which has no proof of the token before "
            "the token is sent; refusing to send it (a backend of contract version %d or "
            "later is needed)" % (version if version is not None else "1 (no \"contract\" field)",
                                  PROOF_CONTRACT))
    if not _whole_number(version):
        raise Refused("backend.json's contract version is not a number")
    pid, port, token = doc.get("pid"), doc.get("port"), doc.get("token")
    if not _whole_number(pid) or pid <= 0:
        raise Refused("backend.json names no valid pid")
    if not _whole_number(port) or not 0 < port < 65536:
        raise Refused("backend.json names no valid port")
    if not isinstance(token, str) or len(token) != 64 or not all(
            ch in "0123456789abcdef" for ch in token):
        raise Refused("backend.json holds no valid token")
    return Announcement(version, pid, port, token)


def check_proof_reply(status: int, body: bytes, token: str, port: int, nonce: str) -> str | None:
    """Why the answer to `GET /health?nonce=` is not the backend's proof,
    or None when it is: status 200 and exactly {"proof": P}."""
    if status != 200:
        return "it answered the proof request with status %d" % status
    try:
        doc = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        doc = None
    if not isinstance(doc, dict) or set(doc) != {"proof"} or not isinstance(doc["proof"], str):
        return "it gave no proof of the token"
    if not proof.matches(token, port, nonce, doc["proof"]):
        return "its proof does not match the token in backend.json"
    return None


# --- I/O -------------------------------------------------------------------

def _open_checked(shown: str, flags: int, missing: str,
                  check: Callable[[os.stat_result, int], str | None], uid: int,
                  name: str | None = None, dir_fd: int | None = None) -> int:
    """`name` (or `shown`) opened without following a link, and `check` done
    on what was opened: the descriptor, or Refused with the reason (the
    path shown as `shown`)."""
    try:
        fd = os.open(name or shown, flags | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=dir_fd)
    except FileNotFoundError:
        raise Refused("%s does not exist: %s" % (shown, missing)) from None
    except OSError as e:
        raise Refused("cannot open %s: %s" % (shown, e.strerror)) from None
    why = check(os.fstat(fd), uid)
    if why:
        os.close(fd)
        raise Refused("%s cannot be trusted: %s" % (shown, why))
    return fd


def read_announcement(data_dir: str) -> Announcement:
    """backend.json, read through descriptors that follow no link and with
    every check done on what was opened; Refused with the reason."""
    uid = os.geteuid()
    run_path = os.path.join(data_dir, RUN_DIR)
    path = os.path.join(run_path, ANNOUNCEMENT)
    run_fd = _open_checked(run_path, os.O_RDONLY | os.O_DIRECTORY,
                           "no backend has run here", check_run_dir, uid)
    try:
        # O_NONBLOCK: a FIFO must not hold the client.
        fd = _open_checked(path, os.O_RDONLY | os.O_NONBLOCK, "the backend is not running",
                           check_announcement_file, uid, name=ANNOUNCEMENT, dir_fd=run_fd)
        try:
            data = os.read(fd, ANNOUNCEMENT_LIMIT + 1)
        finally:
            os.close(fd)
    finally:
        os.close(run_fd)
    if len(data) > ANNOUNCEMENT_LIMIT:
        raise Refused("%s is too large to be an announcement" % path)
    return parse_announcement(data)


def check_process(pid: int) -> None:
    """Refused unless `pid` is alive and the user's."""
    try:
        owner = os.stat("/proc/%d" % pid).st_uid
    except FileNotFoundError:
        raise Refused("the backend's process (pid %d) is not running: backend.json was "
                      "left behind" % pid) from None
    except OSError as e:
        raise Refused("cannot look at the backend's process (pid %d): %s"
                      % (pid, e.strerror)) from None
    if owner != os.geteuid():
        raise Refused("the backend's pid %d is a process of uid %d, not of this user"
                      % (pid, owner))


def _request(method: str, path: str, port: int, headers: Mapping[str, str],
             body: bytes | None) -> bytes:
    lines = ["%s %s HTTP/1.1" % (method, path), "Host: 127.0.0.1:%d" % port]
    lines += ["%s: %s" % item for item in headers.items()]
    if body is not None or method not in ("GET", "HEAD"):
        lines.append("Content-Length: %d" % len(body or b""))
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + (body or b"")


class _Connection:
    """One verified connection: its socket and the announcement it was
    verified against."""

    def __init__(self, sock: socket.socket, announcement: Announcement) -> None:
        self.sock = sock
        self.announcement = announcement

    def exchange(self, method: str, path: str, headers: Mapping[str, str],
                 body: bytes | None) -> tuple[int, bytes, bool]:
        """Sends one request and reads its whole response: status, body,
        and whether the server keeps the connection."""
        self.sock.sendall(_request(method, path, self.announcement.port, headers, body))
        response = http.client.HTTPResponse(self.sock, method=method)
        try:
            response.begin()
            data = response.read()
        finally:
            response.close()
        return response.status, data, not response.will_close

    def still_open(self) -> bool:
        """False when the server has closed it (readable at once means the
        end of it: nothing else comes unasked)."""
        try:
            poller = select.poll()  # not select(): a descriptor may be above 1023
            poller.register(self.sock, select.POLLIN)
            return not poller.poll(0)
        except (OSError, ValueError):
            return False

    def close(self) -> None:
        self.sock.close()


class Client:
    """The application's client for the backend of `data_dir`."""

    def __init__(self, data_dir: str | None = None, timeout: float = 30.0) -> None:
        self.data_dir = default_data_dir() if data_dir is None else data_dir
        self.timeout = timeout
        self._conn: _Connection | None = None

    def connect(self) -> Announcement:
        """A fresh, verified connection (the one the next call uses); its
        announcement. Refused with the reason when it cannot be verified."""
        self.close()
        announcement = read_announcement(self.data_dir)
        check_process(announcement.pid)
        port = announcement.port
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=self.timeout)
        except OSError as e:
            raise Refused("cannot connect to the backend's port %d: %s"
                          % (port, e.strerror or e)) from None
        conn = _Connection(sock, announcement)
        try:
            uid = os.geteuid()
            # Known before anything is sent, except for a connection the
            # server has not accepted yet, which is asked again below.
            self._check_owner(sock, port, uid, unknown_is_fine=True)
            nonce = secrets.token_hex(NONCE_BYTES)
            try:
                status, body, keep = conn.exchange("GET", "/health?nonce=" + nonce, {}, None)
            except (OSError, http.client.HTTPException) as e:
                raise Refused("the listener on port %d gave no proof of the token: %s"
                              % (port, e)) from None
            why = check_proof_reply(status, body, announcement.token, port, nonce)
            if why:
                raise Refused("the listener on port %d is not the backend of backend.json: %s"
                              % (port, why))
            self._check_owner(sock, port, uid, unknown_is_fine=False)
            if not keep:
                raise Refused("the listener on port %d closed the connection after the proof"
                              % port)
        except BaseException:
            conn.close()
            raise
        self._conn = conn
        return announcement

    @staticmethod
    def _check_owner(sock: socket.socket, port: int, uid: int, unknown_is_fine: bool) -> None:
        owner = peer.other_end_owner(sock)
        if owner is None and unknown_is_fine:
            return
        if owner is None:
            raise Refused("the owner of the listener on port %d cannot be told" % port)
        if owner != uid:
            raise Refused("the listener on port %d belongs to uid %d, not to this user "
                          "(uid %d)" % (port, owner, uid))

    def call(self, method: str, path: str, body: Any = None) -> tuple[int, Any]:
        """One request with the token: its status and its JSON body (None
        when the body is empty or not JSON). `body`, if given, goes as
        JSON. Refused when the backend cannot be verified; Error when the
        call fails after the token went out."""
        if self._conn is None or not self._conn.still_open():
            self.connect()
        conn = self._conn
        assert conn is not None
        headers = {"Authorization": "Bearer " + conn.announcement.token}
        data = None
        if body is not None:
            data = json.dumps(body).encode("utf-8")
            headers["Content-Type"] = "application/json"
        try:
            status, raw, keep = conn.exchange(method, path, headers, data)
        except (OSError, http.client.HTTPException) as e:
            self.close()
            raise Error("%s %s failed: %s" % (method, path, e)) from None
        if not keep:
            self.close()
        try:
            parsed = json.loads(raw) if raw else None
        except ValueError:
            parsed = None
        return status, parsed

    def stop(self, timeout: float = 10.0) -> None:
        """POST /shutdown, then waits until the backend's process has gone;
        Error when it has not within `timeout` seconds."""
        if self._conn is None or not self._conn.still_open():
            self.connect()
        assert self._conn is not None
        pid = self._conn.announcement.pid
        status, _ = self.call("POST", "/shutdown")
        self.close()
        if status >= 300:
            raise Error("the backend refused to stop: status %d" % status)
        deadline = time.monotonic() + timeout
        while _alive(pid):
            if time.monotonic() >= deadline:
                raise Error("the backend (pid %d) had not stopped after %g s" % (pid, timeout))
            time.sleep(0.02)

    def close(self) -> None:
        if self._conn is not None:
            self._conn.close()
            self._conn = None

    def __enter__(self) -> Client:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def _alive(pid: int) -> bool:
    """Running (a zombie, ended but not yet reaped, counts as gone)."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            fields = f.read().rsplit(b")", 1)[-1].split()
    except OSError:
        return False
    return bool(fields) and fields[0] != b"Z"
