"""The standard-library server in this process, on its real listener: what
it answers and the lines it writes for one request."""

import os
import socket
import threading

import pytest

from quorvane_backend_sidecar import contract, stdlib_server

TOKEN = "ef" * 32


@pytest.fixture
def server():
    routes = stdlib_server.Routes()

    @routes.get("/boom")
    def boom(request):
        raise ValueError("no note 7")

    @routes.post("/upload")
    def upload(request):
        return 200, {"size": len(request.body)}

    r, w = os.pipe()
    log = contract.Log(fd=w)
    gate_box = [None]
    srv = stdlib_server.make_server(routes, log, gate_box, lambda reason: None)
    gate_box[0] = contract.Gate(TOKEN, srv.server_address[1], [])
    thread = threading.Thread(target=srv.serve_forever, args=(0.05,), daemon=True)
    thread.start()

    def lines():
        os.set_blocking(r, False)
        try:
            return os.read(r, 1 << 16).decode().splitlines()
        except BlockingIOError:
            return []

    srv.lines = lines
    yield srv
    srv.shutdown()
    srv.server_close()
    os.close(r)
    os.close(w)


def exchange(port, head, body=b""):
    """The reply's status; 0 when the connection closed without one."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(head + b"\r\n" + body)
        reply = b""
        try:
            while chunk := s.recv(65536):
                reply += chunk
        except (ConnectionResetError, BrokenPipeError):
            pass
    return int(reply[9:12]) if reply.startswith(b"HTTP/1.") else 0


def request(method, path, extra=b""):
    return (b"%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
            b"Authorization: Bearer %s\r\n%s" % (method, path, TOKEN.encode(), extra))


def test_an_exception_in_a_route_is_one_line_and_a_500(server):
    assert exchange(server.server_address[1], request(b"GET", b"/boom")) == 500
    said = server.lines()
    assert len(said) == 1, said
    assert said[0].startswith("backend: error in GET /boom 500: ValueError: no note 7 at ")
    assert said[0].endswith(" in boom")
