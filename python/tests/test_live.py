"""A page's live updates over real connections: event streams and
WebSockets opened with a ticket, on both servers, refused tickets, a race
of two handshakes with one ticket, and a stop with streams open."""

from __future__ import annotations

import base64
import json
import os
import re
import select
import signal
import socket
import struct
import threading
import time

import pytest

from quorvane_backend_sidecar import _process, contract, stdlib_server, streams
from test_processes import (BACKENDS, EXAMPLES, backend, backend_lines, has_fastapi,  # noqa: F401
                            has_uvicorn, run_to_end)

APP = "http://app.example:5173"
OTHER = "http://other.example"
FASTAPI = os.path.join(EXAMPLES, "fastapi", "backend")


def has_wsproto():
    try:
        import wsproto  # noqa: F401
    except ImportError:
        return False
    return True


needs_websockets = pytest.mark.skipif(
    not (has_fastapi() and has_wsproto()),
    reason="no fastapi, uvicorn and wsproto for this python3 "
           "(Debian: python3-fastapi python3-uvicorn python3-wsproto)")


# ------------------------------------------------------------------ the wire

def read_head(sock):
    """(status, headers as a dict of lower-case names, what came after)."""
    data = b""
    while b"\r\n\r\n" not in data:
        piece = sock.recv(65536)
        if not piece:
            return 0, {}, data
        data += piece
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        headers[name.strip().lower()] = value.strip()
    return int(lines[0].split()[1]), headers, rest


def read_to_end(sock, rest=b"", limit=30.0):
    sock.settimeout(limit)
    data = rest
    while True:
        piece = sock.recv(65536)
        if not piece:
            return data
        data += piece


def unchunk(data):
    """A chunked body's content, and whether its last chunk came."""
    out = b""
    while True:
        size_line, sep, data = data.partition(b"\r\n")
        if not sep:
            return out, False
        size = int(size_line.split(b";")[0], 16)
        if size == 0:
            return out, True
        out, data = out + data[:size], data[size + 2:]


def events_of(body):
    """The (name, data) of each event in a text/event-stream body."""
    found = []
    for block in body.decode().split("\n\n"):
        name = re.search(r"^event: (.*)$", block, re.M)
        data = re.findall(r"^data: (.*)$", block, re.M)
        if data:
            found.append((name.group(1) if name else "message", "\n".join(data)))
    return found


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=30)


def ask_ticket(port, token, kind, path, origin=None):
    with connect(port) as s:
        s.sendall(("POST /.quorvane/ticket?kind=%s&path=%s HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   "Authorization: Bearer %s\r\nContent-Length: 0\r\nConnection: close\r\n%s\r\n"
                   % (kind, path, token, "Origin: %s\r\n" % origin if origin else "")).encode())
        status, headers, rest = read_head(s)
        body = read_to_end(s, rest)
    assert status == 200, (status, body)
    assert headers[b"cache-control"] == b"no-store"
    return json.loads(unchunk(body)[0] if headers.get(b"transfer-encoding") else body)["ticket"]


def open_events(port, target, origin=None):
    s = connect(port)
    s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n%s\r\n"
               % (target, "Origin: %s\r\n" % origin if origin else "")).encode())
    status, headers, rest = read_head(s)
    return s, status, headers, rest


def event_body(headers, raw):
    if headers.get(b"transfer-encoding") == b"chunked":
        return unchunk(raw)
    return raw, True  # ends with the connection


def handshake(port, target, origin=APP):
    s = connect(port)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
               "%s\r\n" % (target, key, "Origin: %s\r\n" % origin if origin else "")).encode())
    return s


def send_text(sock, text):
    payload = text.encode()
    mask = os.urandom(4)
    assert len(payload) < 126
    sock.sendall(bytes([0x81, 0x80 | len(payload)]) + mask
                 + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))


def read_frame(sock, rest=b""):
    """(opcode, payload, what came after) of the next unmasked frame."""
    data = rest
    while True:
        if len(data) >= 2:
            size, start = data[1] & 0x7F, 2
            if size == 126:
                size, start = struct.unpack("!H", data[2:4])[0], 4
            if len(data) >= start + size:
                return data[0] & 0x0F, data[start:start + size], data[start + size:]
        piece = sock.recv(65536)
        if not piece:
            return None, b"", b""
        data += piece


# ------------------------------------------------------------ both servers

@pytest.mark.parametrize("backend_dir", BACKENDS)
def test_an_event_stream_with_a_ticket_once_and_no_secret_in_the_log(backend, backend_dir):
    b = backend(backend_dir, {"QUORVANE_ALLOWED_ORIGINS": APP})
    token = b.info["token"]
    ticket = ask_ticket(b.port, token, "events", "/progress", APP)
    target = "/progress?steps=5&every=0&quorvane_ticket=" + ticket
    s, status, headers, rest = open_events(b.port, target, APP)
    with s:
        assert status == 200
        assert headers[b"content-type"].startswith(b"text/event-stream")
        assert headers[b"access-control-allow-origin"] == APP.encode()
        body, complete = event_body(headers, read_to_end(s, rest))
    assert complete
    assert events_of(body) == [("progress", "%d/5" % i) for i in range(1, 6)] + [
        ("done", "finished")]
    # Once only; and a ticket is no token for anything else.
    s, status, _, _ = open_events(b.port, target, APP)
    s.close()
    assert status == 403
    assert b.request("GET", "/notes?quorvane_ticket=" + ticket, token=False) == 403
    b.stop()
    assert b.wait() == 0
    log = b.log()
    # The standard-library server shows that a query was there.
    said = [line.replace("?... ", " ") for line in backend_lines(log)]
    assert "backend: refused GET /progress 403 (ticket already used)" in said, said
    assert ticket not in log and token not in log


def test_refused_tickets_over_http(tmp_path):
    """The standard-library server in this process, with a short-lived
    ticket: each refusal is a 403 and one line naming why."""
    routes = stdlib_server.Routes()

    @routes.get("/progress")
    def progress(request):
        return 200, stdlib_server.EventStream(iter([streams.event("1")]))

    @routes.get("/other")
    def other(request):
        return 200, stdlib_server.EventStream(iter([streams.event("1")]))

    r, w = os.pipe()
    os.set_blocking(r, False)
    gate = [None]
    server = stdlib_server.make_server(routes, contract.Log(fd=w), gate, lambda why: None)
    port = server.server_address[1]
    token = "cd" * 32
    gate[0] = contract.Gate(token, port, [APP, OTHER])
    gate[0].tickets.lifetime = 0.5
    threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True).start()
    try:
        def attempt(path, origin, wait=0.0, use=None):
            ticket = ask_ticket(port, token, "events", "/progress", APP)
            time.sleep(wait)
            s, status, _, _ = open_events(port, "%s?quorvane_ticket=%s" % (use or path, ticket),
                                          origin)
            s.close()
            return status, ticket

        assert attempt("/progress", APP)[0] == 200
        cases = [(attempt("/progress", OTHER), "ticket issued to another origin"),
                 (attempt("/progress", None), "ticket issued to another origin"),
                 (attempt("/other", APP), "ticket issued for another path"),
                 (attempt("/progress", APP, wait=0.6), "ticket expired")]
        time.sleep(0.2)
        said = os.read(r, 65536).decode().replace("?... ", " ").splitlines()
        for (status, ticket), why in cases:
            assert status == 403
        assert said == ["backend: refused GET %s 403 (%s)" % (path, why) for path, why in [
            ("/progress", cases[0][1]), ("/progress", cases[1][1]), ("/other", cases[2][1]),
            ("/progress", cases[3][1])]]
        assert not any(t in line for (_, t), _ in cases for line in said)
    finally:
        server.shutdown()
        server.server_close()
        os.close(r)
        os.close(w)


def test_event_streams_to_clients_that_read_nothing_do_not_hold_the_stop():
    """The standard-library server in this process with many event streams
    whose clients read nothing, so that each stream's thread is blocked in
    a write: ending them all takes one short wait, not one per stream (20
    such streams would take a second of the stop's two)."""
    routes = stdlib_server.Routes()
    chunk = streams.event("x" * 65536)

    @routes.get("/flood")
    def flood(request):
        def forever():
            while True:
                yield chunk
        return 200, stdlib_server.EventStream(forever())

    r, w = os.pipe()
    gate = [None]
    server = stdlib_server.make_server(routes, contract.Log(fd=w), gate, lambda why: None)
    port = server.server_address[1]
    token = "ef" * 32
    gate[0] = contract.Gate(token, port, [APP])
    threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True).start()
    clients = []
    try:
        for _ in range(20):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(30)
            s.connect(("127.0.0.1", port))
            clients.append(s)
            s.sendall(("GET /flood?quorvane_ticket=%s HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       "Accept: text/event-stream\r\n\r\n"
                       % ask_ticket(port, token, "events", "/flood")).encode())
        deadline = time.monotonic() + 20
        while len(server.streams) < len(clients) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert len(server.streams) == len(clients)
        time.sleep(0.5)  # every writer fills its buffers and blocks
        started = time.monotonic()
        server.end_streams()
        took = time.monotonic() - started
        assert took < 0.5, took
    finally:
        server.shutdown()
        server.server_close()
        for s in clients:
            s.close()
        os.close(r)
        os.close(w)


@needs_websockets
def test_a_websocket_echoes_and_one_ticket_opens_one_of_two_racing_handshakes(backend):
    b = backend(FASTAPI, {"QUORVANE_ALLOWED_ORIGINS": APP})
    token = b.info["token"]
    for _ in range(5):
        ticket = ask_ticket(b.port, token, "websocket", "/echo", APP)
        target = "/echo?quorvane_ticket=" + ticket
        socks = []
        barrier = threading.Barrier(2)
        results = []

        def race():
            barrier.wait()
            s = handshake(b.port, target)
            socks.append(s)
            results.append((read_head(s), s))
        threads = [threading.Thread(target=race) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        statuses = sorted(head[0] for head, _ in results)
        assert statuses == [101, 403], statuses
        (_, _, rest), accepted = next((h, s) for h, s in results if h[0] == 101)
        send_text(accepted, "hello")
        opcode, payload, rest = read_frame(accepted, rest)
        assert (opcode, payload) == (1, b"hello")
        for s in socks:
            s.close()
    # Without a ticket, or from a foreign page: refused.
    for target, origin in [("/echo", APP), ("/echo?quorvane_ticket=x", "http://evil.example")]:
        s = handshake(b.port, target, origin)
        assert read_head(s)[0] == 403
        s.close()
    b.stop()
    assert b.wait() == 0
    said = backend_lines(b.log())
    assert said.count("backend: refused WebSocket GET /echo 403 (ticket already used)") == 5


@pytest.mark.parametrize("backend_dir", BACKENDS)
def test_a_stop_tells_and_ends_open_streams(backend, backend_dir):
    """A stop with an event stream (and, under the runner, a WebSocket)
    open: the stream gets the stop event and its end, the WebSocket a
    close frame with 1012, and the backend ends well inside its deadline
    with nothing cut off."""
    b = backend(backend_dir, {"QUORVANE_ALLOWED_ORIGINS": APP})
    token = b.info["token"]
    ticket = ask_ticket(b.port, token, "events", "/progress", APP)
    s, status, headers, rest = open_events(
        b.port, "/progress?steps=100000&every=0.05&quorvane_ticket=" + ticket, APP)
    assert status == 200
    ws = None
    if backend_dir == FASTAPI and has_wsproto():
        ws = handshake(b.port, "/echo?quorvane_ticket="
                       + ask_ticket(b.port, token, "websocket", "/echo", APP))
        ws_status, _, ws_rest = read_head(ws)
        assert ws_status == 101
    rest += s.recv(65536)  # the stream runs
    started = time.monotonic()
    b.stop(signal.SIGTERM)
    body, complete = event_body(headers, read_to_end(s, rest, limit=10))
    s.close()
    assert complete
    assert events_of(body)[-1] == (streams.STOP_EVENT_NAME, "the backend is stopping")
    if ws is not None:
        opcode, payload, _ = read_frame(ws, ws_rest)
        assert opcode == 8 and struct.unpack("!H", payload[:2])[0] == streams.STOP_CLOSE_CODE
        # The closing handshake: our Close, then the end of the connection.
        mask = os.urandom(4)
        ws.sendall(bytes([0x88, 0x82]) + mask + bytes(b ^ mask[i] for i, b in
                                                       enumerate(struct.pack("!H", 1012))))
        ws.settimeout(5)
        assert ws.recv(1) == b""
        ws.close()
    assert b.wait() == 0
    assert time.monotonic() - started < contract.STOP_DEADLINE
    said = backend_lines(b.log())
    assert said[-1] == "backend: stopped", said


@pytest.mark.skipif(not (has_uvicorn() and has_wsproto()),
                    reason="no uvicorn and wsproto for this python3 "
                           "(Debian: python3-uvicorn python3-wsproto)")
def test_streams_whose_code_never_ends_do_not_hold_the_stop(tmp_path):
    """An event stream and a WebSocket whose routes wait for ever: the stop
    still ends them, and the backend before running requests' grace is
    over (it would end at TERM_AT with the routes still waiting), nothing
    cut off."""
    service = """
        import asyncio
        forever = asyncio.Event()

        async def app(scope, receive, send):
            if scope["type"] == "websocket":
                await receive()
                await send({"type": "websocket.accept"})
                await forever.wait()
            elif scope["type"] == "http":
                await send({"type": "http.response.start", "status": 200,
                            "headers": [(b"content-type", b"text/event-stream")]})
                await send({"type": "http.response.body", "body": b"data: 1\\n\\n",
                            "more_body": True})
                await forever.wait()
    """
    held = []

    def call(port, token):
        s, status, _, _ = open_events(port, "/e?quorvane_ticket="
                                      + ask_ticket(port, token, "events", "/e"))
        ws = handshake(port, "/w?quorvane_ticket=" + ask_ticket(port, token, "websocket", "/w"),
                       None)
        held.extend([s, ws])
        assert status == 200 and read_head(ws)[0] == 101
        held.append(time.monotonic())

    code, said, _ = run_to_end(tmp_path, service, call)
    took = time.monotonic() - held[-1]
    for s in held[:-1]:
        s.close()
    assert code == 0 and said[-1] == "backend: stopped", said
    assert took < _process.REQUEST_GRACE


@pytest.mark.skipif(not (has_uvicorn() and has_wsproto()),
                    reason="no uvicorn and wsproto for this python3 "
                           "(Debian: python3-uvicorn python3-wsproto)")
def test_a_websocket_message_over_the_body_limit_is_closed_as_it_comes(tmp_path):
    """A frame may declare any length: once more than the body limit of one
    message has come, the WebSocket is closed with 1009 and one line, not
    held in memory until the message ends."""
    service = """
        async def app(scope, receive, send):
            if scope["type"] == "websocket":
                await receive()
                await send({"type": "websocket.accept"})
                while (await receive())["type"] != "websocket.disconnect":
                    pass
    """
    seen = []

    def call(port, token):
        ws = handshake(port, "/w?quorvane_ticket=" + ask_ticket(port, token, "websocket", "/w"),
                       None)
        status, _, rest = read_head(ws)
        assert status == 101
        # One binary frame of 1 GiB, masked with zeros.
        ws.sendall(bytes([0x82, 0xFF]) + struct.pack("!Q", 1 << 30) + bytes(4))
        chunk = b"x" * (1 << 20)
        for _ in range(contract.MAX_BODY // len(chunk) + 8):
            if select.select([ws], [], [], 0)[0]:
                break
            try:
                ws.sendall(chunk)
            except OSError:
                break
        ws.settimeout(10)
        try:
            seen.append(read_frame(ws, rest)[:2])
        except OSError as e:
            seen.append(repr(e))
        ws.close()

    code, said, _ = run_to_end(tmp_path, service, call)
    assert seen == [(8, struct.pack("!H", 1009))], seen
    assert code == 0 and said[-1] == "backend: stopped", said
    assert "backend: closed WebSocket /w: a message over %d bytes" % contract.MAX_BODY in said



@pytest.mark.skipif(not has_uvicorn(), reason="no uvicorn for this python3 "
                                              "(Debian: python3-uvicorn)")
def test_event_streams_whose_clients_read_nothing_do_not_hold_the_runners_stop(tmp_path):
    """Event streams whose clients read nothing: their stop event can never
    go out, nor their connections close by themselves; the stop cuts them
    and the backend ends before running requests' grace is over."""
    service = """
        async def app(scope, receive, send):
            if scope["type"] == "http":
                await send({"type": "http.response.start", "status": 200,
                            "headers": [(b"content-type", b"text/event-stream")]})
                while True:
                    await send({"type": "http.response.body", "more_body": True,
                                "body": b"data: " + b"x" * 65536 + b"\\n\\n"})
    """
    held = []

    def call(port, token):
        for _ in range(3):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", port))
            held.append(s)
            s.sendall(("GET /e?quorvane_ticket=%s HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       "Accept: text/event-stream\r\n\r\n"
                       % ask_ticket(port, token, "events", "/e")).encode())
        time.sleep(1)  # every stream fills its buffers
        held.append(time.monotonic())

    code, said, _ = run_to_end(tmp_path, service, call)
    took = time.monotonic() - held.pop()
    for s in held:
        s.close()
    assert code == 0 and said[-1] == "backend: stopped", said
    assert took < _process.REQUEST_GRACE, took
