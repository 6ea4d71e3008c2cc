"""The standard-library server in this process, on its real listeners:
what a connection that sends nothing gets."""

from __future__ import annotations

import os
import socket
import threading
import time

from quorvane_backend_sidecar import contract, stdlib_server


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
