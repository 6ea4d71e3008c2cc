"""The standard-library server in this process, on its real listeners:
what it answers and the lines it writes for one request, and what a
connection that sends nothing gets."""

from __future__ import annotations

import os
import socket
import threading
import time

import pytest

from quorvane_backend_sidecar import contract, stdlib_server
from test_processes import status_of

TOKEN = "ef" * 32


@pytest.fixture
def serve():
    """serve(**make_server arguments): a server with a route that raises
    and one that takes a body, serving in a thread; `lines()` gives what it
    has logged since the last call."""
    running = []

    def start(**kw):
        routes = stdlib_server.Routes()

        @routes.get("/boom")
        def boom(request):
            raise ValueError("no note 7")

        @routes.post("/upload")
        def upload(request):
            return 200, {"size": len(request.body)}

        r, w = os.pipe()
        os.set_blocking(r, False)
        gate_box = [None]
        srv = stdlib_server.make_server(routes, contract.Log(fd=w), gate_box,
                                        lambda reason: None, **kw)
        gate_box[0] = contract.Gate(TOKEN, srv.server_address[1], [])
        threading.Thread(target=srv.serve_forever, args=(0.05,), daemon=True).start()
        running.append((srv, r, w))

        def lines():
            try:
                return os.read(r, 1 << 16).decode().splitlines()
            except BlockingIOError:
                return []

        srv.lines = lines
        srv.port = srv.server_address[1]
        return srv

    yield start
    for srv, r, w in running:
        srv.shutdown()
        srv.server_close()
        os.close(r)
        os.close(w)


def exchange(port, head, body=b""):
    return status_of(port, head + b"\r\n" + body)


def request(method, path, extra=b""):
    return (b"%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
            b"Authorization: Bearer %s\r\n%s" % (method, path, TOKEN.encode(), extra))


def test_an_exception_in_a_route_is_one_line_and_a_500(serve):
    srv = serve()
    assert exchange(srv.port, request(b"GET", b"/boom")) == 500
    said = srv.lines()
    assert len(said) == 1, said
    assert said[0].startswith("backend: error in GET /boom 500: ValueError: no note 7 at ")
    assert said[0].endswith(" in boom")


@pytest.mark.parametrize("max_body, length, status", [
    (None, contract.MAX_BODY + 1, 413),
    (10, 10, 200),
    (10, 11, 413),
])
def test_the_body_limit_and_its_argument(serve, max_body, length, status):
    srv = serve(**({} if max_body is None else {"max_body": max_body}))
    head = request(b"POST", b"/upload", b"Content-Length: %d\r\n" % length)
    # A refused body is not read: only the headers go out then.
    assert exchange(srv.port, head, b"x" * length if status == 200 else b"") == status
    limit = contract.MAX_BODY if max_body is None else max_body
    assert srv.lines() == ([] if status == 200 else [
        "backend: refused POST /upload 413 (body over %d bytes)" % limit])


def test_a_connection_that_sends_nothing_is_closed_after_the_idle_time_out(monkeypatch):
    monkeypatch.setattr(stdlib_server, "IDLE_TIMEOUT", 0.5)
    devnull = os.open(os.devnull, os.O_WRONLY)
    server = stdlib_server.make_server(stdlib_server.Routes(), contract.Log(fd=devnull), [None],
                                       lambda why: None)
    thread = threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True)
    thread.start()
    try:
        with socket.create_connection(server.server_address, timeout=10) as idle:
            start = time.monotonic()
            assert idle.recv(1) == b""
            assert time.monotonic() - start < 5
    finally:
        server.shutdown()
        server.server_close()
        thread.join()
        os.close(devnull)
