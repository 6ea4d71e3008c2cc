#!/usr/bin/python3
"""From a written announcement to a verified first request: the client
library (libquorvane_client.so.1, through ctypes) against the Python client
(quorvane_backend_sidecar.client). Prints figures, asserts nothing. Run with
Debian's python3, from the repository root, after building the release
preset:

    /usr/bin/python3 bench/client_first_request.py [--runs N] [--build build/release]

One example backend (the standard-library one) is started under the real
launcher and left serving. Each round then times, for each client in turn
(the order alternating, so that machine noise falls on both alike), a new
client that reads backend.json, checks it and the process, connects,
checks the listener's owner, asks for the proof of the token and only
then sends GET /health with the token, until its reply is read. The
library's figure includes the ctypes calls (a handle made and freed, the
reply copied into Python), as a shell in another language pays them.
"""

from __future__ import annotations

import argparse
import ctypes
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "python/src"))
sys.path.insert(0, str(REPO / "example"))
sys.path.insert(0, str(REPO / "tests/client"))

from quorvane_backend_sidecar import client  # noqa: E402
from native_shell import BackendInfo, Library  # noqa: E402
from native_shell_test import install  # noqa: E402


def library_round(lib: Library, data_dir: bytes) -> float:
    start = time.perf_counter()
    handle = ctypes.c_void_p()
    lib.call("quorvane_client_new", "quorvane_client_new", data_dir, ctypes.byref(handle))
    try:
        status, _ = lib.request(handle, "GET", "/health")
    finally:
        lib.c.quorvane_client_free(handle)
    elapsed = time.perf_counter() - start
    if status != 200:
        raise RuntimeError("the library's GET /health answered %d" % status)
    return elapsed


def python_round(data_dir: str) -> float:
    start = time.perf_counter()
    with client.Client(data_dir) as c:
        status, _ = c.call("GET", "/health")
    elapsed = time.perf_counter() - start
    if status != 200:
        raise RuntimeError("the Python client's GET /health answered %d" % status)
    return elapsed


def show(name: str, times: list[float]) -> None:
    ms = sorted(t * 1000 for t in times)
    print("%-26s median %7.3f ms   p10 %7.3f ms   p90 %7.3f ms   min %7.3f ms"
          % (name, statistics.median(ms), ms[len(ms) // 10], ms[len(ms) * 9 // 10], ms[0]))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(REPO / "build/release"))
    parser.add_argument("--runs", type=int, default=300)
    args = parser.parse_args()
    build = Path(args.build)
    library = build / "libquorvane_client.so.1"
    launcher = build / "quorvane_backend_sidecar"
    wheels = sorted((build / "python/dist").glob("*.whl"))
    if not (library.exists() and launcher.exists() and wheels):
        print("build the release preset first: %s, %s and the wheel are needed"
              % (library, launcher))
        return 1
    lib = Library(str(library))
    with tempfile.TemporaryDirectory(prefix="client-bench-") as work:
        root = os.path.join(work, "install")
        os.mkdir(root)
        why = install(root, str(REPO / "example"), "stdlib", str(wheels[-1]))
        if why:
            print("cannot set up the example: " + why)
            return 1
        data_dir = os.path.join(work, "data")
        proc = subprocess.Popen([str(launcher)], stdin=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL,
                                env=dict(os.environ, QUORVANE_ROOT=root, QUORVANE_DATA_DIR=data_dir))
        handle = ctypes.c_void_p()
        try:
            lib.call("quorvane_client_new", "quorvane_client_new", data_dir.encode(),
                     ctypes.byref(handle))
            info = BackendInfo()
            lib.call("waiting", "quorvane_client_wait", handle, proc.pid, -1, 60000, None,
                     ctypes.byref(info))
            lib.c.quorvane_client_free(handle)
            handle = ctypes.c_void_p()
            print("backend pid %d on port %d; %d rounds, alternating, after 20 of warm-up"
                  % (info.pid, info.port, args.runs))
            for _ in range(20):
                library_round(lib, data_dir.encode())
                python_round(data_dir)
            ours, theirs = [], []
            for i in range(args.runs):
                if i % 2:
                    ours.append(library_round(lib, data_dir.encode()))
                    theirs.append(python_round(data_dir))
                else:
                    theirs.append(python_round(data_dir))
                    ours.append(library_round(lib, data_dir.encode()))
            print("announcement written -> verified first request (GET /health with the token):")
            show("library (ctypes)", ours)
            show("Python client", theirs)
            print("ratio of the medians, library / Python client: %.2f"
                  % (statistics.median(ours) / statistics.median(theirs)))
            lib.call("quorvane_client_new", "quorvane_client_new", data_dir.encode(),
                     ctypes.byref(handle))
            lib.call("stopping", "quorvane_client_stop", handle, 20000, None)
        finally:
            lib.c.quorvane_client_free(handle)
            if proc.poll() is None:
                proc.kill()
            proc.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
