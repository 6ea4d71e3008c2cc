#!/usr/bin/python3
"""What the owner check costs the backend, and what it buys it. Prints
figures, asserts nothing. Run as root with Debian's python3 (FastAPI and
uvicorn), from the repository root:

    /usr/bin/python3 bench/owner_check.py [--launcher build/release/quorvane_backend_sidecar]

1. The owner lookup per accepted connection, with 10,000 other sockets
   open on the host (5,000 loopback connections): by netlink and by the
   /proc/net/tcp scan.
2. Requests per second of a small ASGI app under uvicorn and of a
   standard-library HTTP server, both on the package's listener, with the
   check on and off, each with keep-alive (one connection) and without (a
   connection per request).
3. The application's latency (client.call, verified connection, then
   fresh connections each verified) on the real launcher and the examples
   while another user (uid 65534) floods the port with connections; needs
   root and the launcher.
"""

from __future__ import annotations

import argparse
import asyncio
import http.client
import os
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "python/src"))

from quorvane_backend_sidecar import admission, client, listener, peer  # noqa: E402

NOBODY = 65534


def raise_open_files(wanted: int) -> int:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
    if os.geteuid() == 0:
        target = wanted
        hard = max(hard, wanted) if hard != resource.RLIM_INFINITY else hard
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    except (ValueError, OSError):
        pass
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def per_call(fn, n: int) -> float:
    start = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - start) / n


def lookup_cost() -> None:
    print("1. Owner lookup per accepted connection")
    limit = raise_open_files(12_000)
    pairs = min(5_000, (limit - 100) // 2)
    server = socket.create_server(("127.0.0.1", 0), backlog=1024)
    others: list[socket.socket] = []
    for _ in range(pairs):
        c = socket.create_connection(server.getsockname())
        others.append(c)
        others.append(server.accept()[0])
    c = socket.create_connection(server.getsockname())
    accepted = server.accept()[0]
    family, theirs = peer.endpoint(accepted.getpeername())
    _, ours = peer.endpoint(accepted.getsockname())
    with open("/proc/net/tcp") as f:
        lines = sum(1 for _ in f) - 1
    print("   other sockets open: %d (/proc/net/tcp has %d lines)" % (len(others), lines))
    nl = per_call(lambda: peer.owner_by_netlink(family, theirs, ours), 2000)
    full = per_call(lambda: peer.other_end_owner(accepted), 2000)
    scan = per_call(lambda: peer.owner_by_scan(family, theirs, ours), 20)
    print("   netlink lookup:                 %9.1f us" % (nl * 1e6))
    print("   other_end_owner (netlink, with getpeername/getsockname): %.1f us" % (full * 1e6))
    print("   /proc/net/tcp scan (fallback):  %9.1f us" % (scan * 1e6))
    for s in others + [c, accepted, server]:
        s.close()


# --- 2. requests per second ---------------------------------------------

async def tiny_app(scope, receive, send):
    if scope["type"] != "http":
        return
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-type", b"application/json"), (b"content-length", b"2")]})
    await send({"type": "http.response.body", "body": b"{}"})


def uvicorn_server():
    import uvicorn
    socks = listener.listen()
    sock = socks[0]
    config = uvicorn.Config(tiny_app, http="h11", loop="asyncio", lifespan="off",
                            log_config=None, access_log=False)
    server = uvicorn.Server(config)

    def run() -> None:
        asyncio.run(server.serve(sockets=socks))
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    while not server.started:
        time.sleep(0.01)

    def stop() -> None:
        server.should_exit = True
        thread.join(5)
    return sock.getsockname()[1], stop


def stdlib_server():
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        disable_nagle_algorithm = True  # as the package's server

        def do_GET(self) -> None:
            self.send_response(200)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"{}")

        def log_message(self, *args) -> None:
            pass

    class Server(ThreadingHTTPServer):
        daemon_threads = True

        def __init__(self) -> None:
            super().__init__(("127.0.0.1", 0), Handler, bind_and_activate=False)
            self.socket.close()
            # 127.0.0.1 alone is measured
            self.socket, *others = listener.listen()
            for sock in others:
                sock.close()
            self.server_address = self.socket.getsockname()

        def get_request(self):
            return self.socket.accept_unchecked()

        def verify_request(self, request, client_address) -> bool:
            return listener.verify_request(request)

    server = Server()
    thread = threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True)
    thread.start()

    def stop() -> None:
        server.shutdown()
        server.server_close()
    return server.server_address[1], stop


def rate(port: int, keep_alive: bool, seconds: float) -> float:
    done = 0
    end = time.monotonic() + seconds
    conn = None
    while time.monotonic() < end:
        if conn is None:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.request("GET", "/")
        conn.getresponse().read()
        done += 1
        if not keep_alive:
            conn.close()
            conn = None
    if conn is not None:
        conn.close()
    return done / seconds


def requests_per_second(seconds: float) -> None:
    print("2. Requests per second (one client, a trivial answer; check off = admit all)")
    servers = [("standard library", stdlib_server)]
    try:
        import uvicorn  # noqa: F401
        servers.insert(0, ("uvicorn", uvicorn_server))
    except ImportError:
        print("   (no uvicorn here: its rows are left out)")
    print("   %-17s %-11s %10s %10s %8s" % ("server", "connection", "check on", "check off",
                                             "cost"))
    for name, make in servers:
        port, stop = make()
        try:
            for keep in (True, False):
                figures = {}
                for active in (True, False, True, False):  # interleaved
                    admission.CHECK.active = active
                    figures.setdefault(active, []).append(rate(port, keep, seconds / 2))
                on = statistics.mean(figures[True])
                off = statistics.mean(figures[False])
                print("   %-17s %-11s %10.0f %10.0f %7.1f%%" % (
                    name, "keep-alive" if keep else "new each", on, off, (off - on) / off * 100))
        finally:
            admission.CHECK.active = True
            stop()


# --- 3. latency during a flood ---------------------------------------------

FLOOD = r"""
import socket, sys, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
end = time.monotonic() + seconds
held, made = [], 0
while time.monotonic() < end:
    try:
        c = socket.create_connection(("127.0.0.1", port), timeout=2)
        c.sendall(b"GET /notes HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        made += 1
        held.append(c)
        if len(held) > 900:
            for h in held[:450]:
                h.close()
            del held[:450]
    except OSError:
        pass
print(made, flush=True)
"""


def latency_under_flood(launcher: str, seconds: float, floods: int) -> None:
    print("3. The application's latency during a connect flood from uid 65534")
    if os.geteuid() != 0:
        print("   skipped: needs root to run the flood as uid 65534")
        return
    if not launcher or not os.access(launcher, os.X_OK):
        print("   skipped: no launcher (--launcher)")
        return
    examples = {"stdlib": REPO / "example/backend/app",
                "fastapi": REPO / "example/fastapi/backend/app"}
    for name, app in examples.items():
        tmp = Path(tempfile.mkdtemp(prefix="quorvane-bench-"))
        try:
            root = tmp / "root"
            (root / ".venv/bin").mkdir(parents=True)
            (root / ".venv/bin/python3").symlink_to("/usr/bin/python3")
            (root / "backend").mkdir()
            (root / "backend/app").symlink_to(app)
            (root / "backend/quorvane_backend_sidecar").symlink_to(
                REPO / "python/src/quorvane_backend_sidecar")
            env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVANE_")}
            env.update(QUORVANE_ROOT=str(root), QUORVANE_DATA_DIR=str(tmp / "data"))
            proc = subprocess.Popen([launcher], env=env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            c = client.Client(str(tmp / "data"))
            deadline = time.monotonic() + 60
            while True:
                try:
                    port = c.connect().port
                    break
                except client.Refused:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.05)

            def measure(duration: float) -> tuple[list[float], list[float]]:
                kept, fresh = [], []
                end = time.monotonic() + duration
                while time.monotonic() < end:
                    t = time.perf_counter()
                    c.call("GET", "/notes")
                    kept.append(time.perf_counter() - t)
                    t = time.perf_counter()
                    with client.Client(str(tmp / "data")) as one:
                        one.call("GET", "/notes")
                    fresh.append(time.perf_counter() - t)
                return kept, fresh

            quiet = measure(seconds / 2)

            def limit() -> None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))
            flooders = [subprocess.Popen(
                ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                 sys.executable, "-c", FLOOD, str(port), str(seconds + 1)],
                stdout=subprocess.PIPE, text=True, preexec_fn=limit) for _ in range(floods)]
            time.sleep(0.5)
            loud = measure(seconds)
            made = sum(int(f.communicate()[0] or 0) for f in flooders)
            c.stop()
            proc.wait(30)

            def ms(values: list[float], q: float) -> float:
                return sorted(values)[min(len(values) - 1, int(q * len(values)))] * 1000
            print("   %s example: %d connections from uid 65534 in %.0f s" % (
                name, made, seconds + 1))
            for label, (kept, fresh) in (("quiet", quiet), ("flood", loud)):
                print("     %-6s kept connection: median %6.2f ms, p99 %6.2f ms;  "
                      "fresh verified: median %6.2f ms, p99 %6.2f ms  (%d calls)" % (
                          label, ms(kept, 0.5), ms(kept, 0.99), ms(fresh, 0.5),
                          ms(fresh, 0.99), len(kept) + len(fresh)))
        finally:
            if "proc" in locals() and proc.poll() is None:
                proc.send_signal(signal.SIGKILL)
                proc.wait()
            shutil.rmtree(tmp, ignore_errors=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--launcher", default=str(REPO / "build/release/quorvane_backend_sidecar"))
    parser.add_argument("--seconds", type=float, default=4.0)
    parser.add_argument("--floods", type=int, default=2, help="flooding processes")
    args = parser.parse_args()
    print("kernel %s, Python %s, uid %d" % (os.uname().release, sys.version.split()[0],
                                            os.geteuid()))
    lookup_cost()
    requests_per_second(args.seconds)
    latency_under_flood(args.launcher, args.seconds, args.floods)


if __name__ == "__main__":
    main()
