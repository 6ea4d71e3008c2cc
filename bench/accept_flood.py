#!/usr/bin/python3
"""The application's latency while another user floods the backend's port
with connections. Prints figures, asserts nothing. Run as root (the flood
runs as uid 65534) with Debian's python3, from the repository root:

    /usr/bin/python3 bench/accept_flood.py [--package DIR] [--seconds S]

Each example backend (standard library, and FastAPI on uvicorn where
python3 imports them) is started under a stand-in for the launcher with the
package from `--package` (default python/src; give a copy of another
branch's to compare). Then, with 0, 1 and 3 flooding processes, each
opening connections as fast as it can without waiting for them (up to
2,000 of its own at once, the oldest closed), the application's
requests alternate between:

- fresh: a new connection, `GET /health` with the token, the reply read,
  closed;
- kept: the same request on one connection kept open all along;

each in a thread of its own, and their p50 and p99 are printed, with the
flood's rate and how often the kernel found a listener's accept queue full
(TcpExt ListenOverflows, for the whole host: a dropped SYN, which its
sender retries after 1 s, then 3 s). A request that gets no reply within
10 s counts as 10 s and as failed.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from collections.abc import Callable
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
NOBODY = 65534
TIMEOUT = 10.0
STAND_IN = "import subprocess, sys; sys.exit(subprocess.run(sys.argv[1:]).returncode)"

FLOOD = r"""
import collections, resource, socket, sys, time
resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))
port, seconds = int(sys.argv[1]), float(sys.argv[2])
end = time.monotonic() + seconds
held = collections.deque()
made = 0
while time.monotonic() < end:
    s = socket.socket()
    s.setblocking(False)
    try:
        s.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    except OSError:
        s.close()
        continue
    held.append(s)
    made += 1
    if len(held) > 2000:
        held.popleft().close()
print(made, flush=True)
"""


def request(token: str) -> bytes:
    return ("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n\r\n"
            % token).encode()


def read_reply(sock: socket.socket) -> bool:
    """One reply to GET /health, read whole (its body is small)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            return False
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = sock.recv(4096)
        if not chunk:
            return False
        body += chunk
    return head.startswith(b"HTTP/1.1 200")


def fresh_call(port: int, token: str) -> float | None:
    start = time.perf_counter()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
            s.sendall(request(token))
            ok = read_reply(s)
    except OSError:
        ok = False
    return time.perf_counter() - start if ok else None


class Kept:
    def __init__(self, port: int, token: str) -> None:
        self.port, self.token = port, token
        self.sock: socket.socket | None = None

    def call(self) -> float | None:
        start = time.perf_counter()
        try:
            if self.sock is None:
                self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=TIMEOUT)
                # the connection itself is not what is measured here
                start = time.perf_counter()
            self.sock.sendall(request(self.token))
            if read_reply(self.sock):
                return time.perf_counter() - start
        except OSError:
            pass
        self.close()
        return None

    def close(self) -> None:
        if self.sock is not None:
            self.sock.close()
            self.sock = None


def percentile(values: list[float], q: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))] * 1000


class Backend:
    def __init__(self, backend_dir: Path, package: Path, tmp: Path) -> None:
        self.data = tmp / "data"
        self.data.mkdir()
        env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8", "QUORVANE_ROOT": str(tmp),
               "QUORVANE_DATA_DIR": str(self.data),
               "PYTHONPATH": os.pathsep.join([str(backend_dir), str(package)])}
        self.log = open(tmp / "backend.log", "wb")
        self.process = subprocess.Popen(
            [sys.executable, "-c", STAND_IN, sys.executable, "-m", "app.runtime", "start",
             "--mode", "packaged"], cwd=backend_dir, env=env, stdout=self.log,
            stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while True:
            try:
                info = json.loads((self.data / ".run/backend.json").read_text())
                break
            except (OSError, ValueError):
                if time.monotonic() > deadline or self.process.poll() is not None:
                    raise SystemExit("the backend did not start: see %s" % self.log.name)
                time.sleep(0.01)
        self.port, self.token, self.pid = info["port"], info["token"], info["pid"]

    def stop(self) -> None:
        try:
            os.kill(self.pid, signal.SIGTERM)
            self.process.wait(30)
        except (OSError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait()
        self.log.close()


def listen_overflows() -> int:
    """The kernel's count of connections dropped because a listener's
    accept queue was full (TcpExt ListenOverflows), for the whole host."""
    try:
        with open("/proc/net/netstat") as f:
            lines = f.read().splitlines()
    except OSError:
        return 0
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            row = dict(zip(names.split()[1:], values.split()[1:]))
            return int(row.get("ListenOverflows", 0))
    return 0


def measure(call: Callable[[], float | None], seconds: float) -> tuple[list[float], int]:
    times: list[float] = []
    failed = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        took = call()
        if took is None:
            failed += 1
            took = TIMEOUT
        times.append(took)
    return times, failed


def scenario(backend: Backend, floods: int, seconds: float) -> str:
    flooders = [subprocess.Popen(
        ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
         sys.executable, "-c", FLOOD, str(backend.port), str(seconds + 1.0)],
        stdout=subprocess.PIPE, text=True) for _ in range(floods)]
    if floods:
        time.sleep(0.5)  # the queue filled
    overflows = listen_overflows()
    kept = Kept(backend.port, backend.token)
    results: dict[str, tuple[list[float], int]] = {}
    # Each in a thread of its own: a fresh connection that waits on a SYN
    # retry does not hold the kept connection's requests.
    threads = [threading.Thread(target=lambda name=name, call=call: results.__setitem__(
        name, measure(call, seconds))) for name, call in (
            ("fresh", lambda: fresh_call(backend.port, backend.token)), ("kept", kept.call))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    overflows = listen_overflows() - overflows
    kept.close()
    made = sum(int(f.communicate()[0].strip() or 0) for f in flooders)
    (fresh_times, fresh_failed), (kept_times, kept_failed) = results["fresh"], results["kept"]
    return ("%d flooding  fresh p50 %7.2f ms p99 %8.2f ms (%d, %d failed)  "
            "kept p50 %6.2f ms p99 %7.2f ms (%d, %d failed)  flood %6.0f conn/s, "
            "queue full %6.0f times/s" % (
                floods, percentile(fresh_times, 0.5), percentile(fresh_times, 0.99),
                len(fresh_times), fresh_failed, percentile(kept_times, 0.5),
                percentile(kept_times, 0.99), len(kept_times), kept_failed,
                made / (seconds + 1.0), overflows / seconds))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--package", default=str(REPO / "python/src"),
                        help="the directory that holds quorvane_backend_sidecar")
    parser.add_argument("--seconds", type=float, default=5.0, help="per row")
    args = parser.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("needs root: the flood runs as uid 65534 (setpriv)")
    try:
        with open("/proc/sys/net/core/somaxconn") as f:
            somaxconn = f.read().strip()
    except OSError:
        somaxconn = "?"
    print("kernel %s, Python %s, %d CPUs, somaxconn %s, package %s" % (
        os.uname().release, sys.version.split()[0], os.cpu_count() or 0, somaxconn,
        args.package))
    examples = [("standard library", REPO / "example/backend")]
    try:
        import fastapi  # noqa: F401
        import uvicorn  # noqa: F401
        examples.append(("uvicorn", REPO / "example/fastapi/backend"))
    except ImportError:
        print("(no fastapi and uvicorn here: the uvicorn rows are left out)")
    for name, backend_dir in examples:
        tmp = Path(tempfile.mkdtemp(prefix="quorvane-flood-"))
        backend = Backend(backend_dir, Path(args.package), tmp)
        try:
            print(name)
            for floods in (0, 1, 3):
                print("  " + scenario(backend, floods, args.seconds), flush=True)
        finally:
            backend.stop()
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
