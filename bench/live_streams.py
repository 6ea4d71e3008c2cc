#!/usr/bin/env python3
"""Throughput of a page's streams under the runner's uvicorn set-up (h11,
the runner's wsproto protocol, asyncio): events per second over
Server-Sent Events and WebSocket round trips per second, through the
contract (`asgi.Wrapped`, a ticket per stream) and with the same ASGI
application served bare. Each server runs in a process of its own; the
client reads with plain sockets. Prints figures; asserts nothing.

    /usr/bin/python3 bench/live_streams.py [--events N] [--messages N] [--runs N]

Needs uvicorn and wsproto (Debian: python3-uvicorn python3-wsproto).
"""

import argparse
import asyncio
import base64
import json
import os
import pathlib
import socket
import statistics
import struct
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "python" / "src"))
TOKEN = "ab" * 32


async def app(scope, receive, send):
    """GET /events?n=N: N small events, as fast as they go; WebSocket
    /echo: each message back."""
    if scope["type"] == "http":
        n = int(dict(p.split("=") for p in scope["query_string"].decode().split("&")
                     if p.startswith("n=")).get("n", "0"))
        await send({"type": "http.response.start", "status": 200,
                    "headers": [(b"content-type", b"text/event-stream")]})
        chunk = b"event: progress\ndata: 12345\n\n"
        for _ in range(n):
            await send({"type": "http.response.body", "body": chunk, "more_body": True})
        await send({"type": "http.response.body", "body": b""})
    elif scope["type"] == "websocket":
        await receive()
        await send({"type": "websocket.accept"})
        while True:
            message = await receive()
            if message["type"] != "websocket.receive":
                return
            await send({"type": "websocket.send", "text": message.get("text")})


def serve(kind):
    import uvicorn

    from quorvane_backend_sidecar import asgi, contract, runner
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(128)
    port = sock.getsockname()[1]
    served = app
    if kind == "contract":
        devnull = os.open(os.devnull, os.O_WRONLY)
        served = asgi.Wrapped(app, contract.Gate(TOKEN, port, []), contract.Log(fd=devnull))
    config = uvicorn.Config(served, http="h11", ws=runner.websocket_implementation(print),
                            loop="asyncio", lifespan="off", log_config=None, access_log=False)
    print(port, flush=True)
    asyncio.run(uvicorn.Server(config).serve(sockets=[sock]))


def read_head(s):
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(65536)
    head, _, rest = data.partition(b"\r\n\r\n")
    return int(head.split()[1]), rest


def ticket(port, kind, path):
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(("POST /.quorvane/ticket?kind=%s&path=%s HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   "Authorization: Bearer %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                   % (kind, path, TOKEN)).encode())
        status, rest = read_head(s)
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            rest += piece
    return "?quorvane_ticket=" + json.loads(rest)["ticket"]


def events_per_second(port, contract, n):
    query = ticket(port, "events", "/events") + "&n=%d" % n if contract else "?n=%d" % n
    with socket.create_connection(("127.0.0.1", port)) as s:
        start = time.perf_counter()
        s.sendall(("GET /events%s HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n"
                   "Connection: close\r\n\r\n" % query).encode())
        status, rest = read_head(s)
        assert status == 200, status
        got = rest.count(b"\n\n")
        tail = rest[-2:]
        while True:
            piece = s.recv(1 << 16)
            if not piece:
                break
            got += (tail + piece).count(b"\n\n") - tail.count(b"\n\n")
            tail = (tail + piece)[-2:]
        took = time.perf_counter() - start
    return n / took


def frame(text):
    payload, mask = text.encode(), os.urandom(4)
    return bytes([0x81, 0x80 | len(payload)]) + mask + bytes(
        b ^ mask[i % 4] for i, b in enumerate(payload))


def messages_per_second(port, contract, n):
    query = ticket(port, "websocket", "/echo") if contract else ""
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        key = base64.b64encode(os.urandom(16)).decode()
        s.sendall(("GET /echo%s HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\n"
                   "Sec-WebSocket-Version: 13\r\n\r\n" % (query, key)).encode())
        status, rest = read_head(s)
        assert status == 101, status
        message = frame("hello, backend")
        start = time.perf_counter()
        for _ in range(n):
            s.sendall(message)
            while len(rest) < 2 or len(rest) < 2 + (rest[1] & 0x7F):
                rest += s.recv(65536)
            rest = rest[2 + (rest[1] & 0x7F):]
        return n / (time.perf_counter() - start)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--serve", choices=("bare", "contract"))
    p.add_argument("--events", type=int, default=20000)
    p.add_argument("--messages", type=int, default=5000)
    p.add_argument("--runs", type=int, default=5)
    args = p.parse_args()
    if args.serve:
        return serve(args.serve)
    try:
        import uvicorn
        import wsproto  # noqa: F401
    except ImportError:
        sys.exit("needs uvicorn and wsproto (Debian: python3-uvicorn python3-wsproto)")
    servers = {}
    try:
        for kind in ("bare", "contract"):
            proc = subprocess.Popen([sys.executable, __file__, "--serve", kind],
                                    stdout=subprocess.PIPE, text=True)
            servers[kind] = (proc, int(proc.stdout.readline()))
        print("uvicorn %s, Python %s; %d events, %d round trips, %d interleaved runs"
              % (uvicorn.__version__, sys.version.split()[0], args.events, args.messages,
                 args.runs))
        figures = {(k, w): [] for k in servers for w in ("events", "messages")}
        for _ in range(args.runs):
            for kind, (_, port) in servers.items():
                figures[kind, "events"].append(
                    events_per_second(port, kind == "contract", args.events))
                figures[kind, "messages"].append(
                    messages_per_second(port, kind == "contract", args.messages))
        for what, unit in (("events", "SSE events/s"), ("messages", "WebSocket round trips/s")):
            bare = statistics.median(figures["bare", what])
            through = statistics.median(figures["contract", what])
            print("%-24s bare %9.0f   through the contract %9.0f   (%.2fx)"
                  % (unit, bare, through, through / bare))
    finally:
        for proc, _ in servers.values():
            proc.kill()  # uvicorn's own stop is not what is measured
            proc.wait()


if __name__ == "__main__":
    main()
