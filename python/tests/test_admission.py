"""The accept hook's decision and its self-test, on real loopback
connections: our own admitted, another user's closed before a byte is
read, and a check that cannot work standing aside after one line."""

from __future__ import annotations

import os
import socket
import subprocess
import sys
import threading

import pytest

from quorvane_backend_sidecar import admission, peer

NOBODY = 65534


class Hooked(socket.socket):
    """A listener whose accept() asks `check` first, as the package's
    listener does."""

    check: admission.OwnerCheck

    def accept(self) -> tuple[socket.socket, object]:
        while True:
            conn, address = super().accept()
            if self.check.admit(conn):
                return conn, address
            conn.close()


def hooked_listener(check: admission.OwnerCheck) -> Hooked:
    sock = Hooked(socket.AF_INET, socket.SOCK_STREAM)
    sock.check = check
    sock.bind(("127.0.0.1", 0))
    sock.listen()
    return sock


def serve(listener: socket.socket, accepted: list[socket.socket]) -> threading.Thread:
    def run() -> None:
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            accepted.append(conn)
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


def test_self_test_passes_and_only_our_connections_get_through():
    check = admission.OwnerCheck()
    listener = hooked_listener(check)
    accepted: list[socket.socket] = []
    serve(listener, accepted)
    try:
        assert check.self_test(listener.getsockname(), timeout=5) is None
        assert check.active and accepted == []  # the probe was not passed on
        mine = socket.create_connection(listener.getsockname())
        mine.sendall(b"x")
        if os.geteuid() == 0:
            port = listener.getsockname()[1]
            # nobody's connection: closed by us before a byte was read
            out = subprocess.run(
                ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                 sys.executable, "-c",
                 "import socket\n"
                 f"c=socket.create_connection(('127.0.0.1',{port}))\n"
                 "c.sendall(b'GET / HTTP/1.1\\r\\n')\n"
                 "c.settimeout(5)\n"
                 "try:\n"
                 "    print(repr(c.recv(10)))\n"
                 "except ConnectionResetError:\n"
                 "    print('reset')\n"],
                capture_output=True, text=True, timeout=30)
            # closed before a byte was read: the end of the stream, or a
            # reset when the close came after the bytes had arrived
            assert out.stdout.strip() in ("b''", "reset"), out.stderr
            assert check.refused == 1
        deadline = threading.Event()
        while not accepted and not deadline.wait(0.01):
            pass
        assert len(accepted) == 1
        assert peer.other_end_owner(accepted[0]) == os.geteuid()
        assert accepted[0].recv(1) == b"x"
    finally:
        listener.close()
        for conn in accepted:
            conn.close()


@pytest.mark.parametrize("lookup, hooked, words", [
    (lambda conn: None, True, "its own connection was found with no owner"),
    (lambda conn: NOBODY + 1, True, "owned by uid 65535"),
])
def test_a_check_that_cannot_work_says_so_and_stands_aside(lookup, hooked, words):
    check = admission.OwnerCheck(lookup=lookup)
    listener = hooked_listener(check) if hooked else socket.create_server(("127.0.0.1", 0))
    accepted: list[socket.socket] = []
    serve(listener, accepted)
    try:
        line = check.self_test(listener.getsockname(), timeout=5)
        assert line is not None and words in line and "only the token" in line
        assert not check.active
        # standing aside: whatever the lookup says, connections get through
        mine = socket.create_connection(listener.getsockname())
        assert check.admit(mine)
        mine.close()
    finally:
        listener.close()
        for conn in accepted:
            conn.close()


class Lines(list[str]):
    """A log as the servers give `start`: a line, or a limited one."""

    def __call__(self, line: str) -> None:
        self.append(line)

    limited = __call__


@pytest.mark.parametrize("stopping", [False, True], ids=["serving", "stopping"])
def test_a_self_test_whose_listener_a_stop_closed_says_nothing(stopping):
    """The stop closes the listener while the test runs: whatever the
    test met then (a refusal, a queued connection reset) shows nothing
    about the check, and a line would come after the stop's own."""
    check = admission.OwnerCheck()
    listener = hooked_listener(check)
    address = listener.getsockname()
    listener.close()
    lines = Lines()
    check.start([address], lines, lambda: stopping).join(30)
    if stopping:
        assert lines == []
    else:
        assert len(lines) == 1 and "could not test itself: cannot connect" in lines[0], lines
    assert check.active


FLOOD = r"""
import socket, sys
held = []
for _ in range(int(sys.argv[2])):
    c = socket.socket()
    c.settimeout(0.2)
    try:
        c.connect(("127.0.0.1", int(sys.argv[1])))
    except OSError:
        pass
    held.append(c)
print("flooding", flush=True)
sys.stdin.readline()
"""


def test_a_self_test_that_a_flood_delays_leaves_the_check_on():
    """Another user fills the queue of a listener whose server has not
    started accepting yet: the self-test cannot finish in time, the check
    stays on, and once the server accepts, that user's connections are
    closed while ours pass."""
    if os.geteuid() != 0:
        pytest.skip("needs root to run the flood as uid 65534 (setpriv)")
    check = admission.OwnerCheck()
    listener = hooked_listener(check)
    listener.listen(1)
    port = listener.getsockname()[1]
    flood = subprocess.Popen(
        ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
         sys.executable, "-c", FLOOD, str(port), "20"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    accepted: list[socket.socket] = []
    try:
        assert flood.stdout is not None and flood.stdout.readline().strip() == "flooding"
        line = check.self_test(listener.getsockname(), timeout=1)
        assert line is not None and line.endswith("; it stays on"), line
        assert check.active
        serve(listener, accepted)
        mine = socket.create_connection(listener.getsockname(), timeout=10)
        deadline = threading.Event()
        while not accepted and not deadline.wait(0.01):
            pass
        assert len(accepted) == 1 and check.refused >= 1
        mine.close()
    finally:
        flood.communicate("\n", timeout=30)
        listener.close()
        for conn in accepted:
            conn.close()


def test_a_flood_of_refused_connections_lets_the_event_loop_go_on(monkeypatch):
    from quorvane_backend_sidecar import listener as listener_module
    check = admission.OwnerCheck(lookup=lambda conn: None)
    monkeypatch.setattr(admission, "CHECK", check)
    socks = listener_module.listen()
    sock = socks[0]
    sock.setblocking(False)  # as an event loop has it
    flood = [socket.create_connection(sock.getsockname()) for _ in range(40)]
    try:
        with pytest.raises(BlockingIOError):
            sock.accept()
        # Not all 40 in one call: the loop got back control in between.
        assert check.refused == listener_module.REFUSED_PER_ACCEPT
        # And the rest on the calls after it.
        for _ in range(len(flood)):
            with pytest.raises(BlockingIOError):
                sock.accept()
            if check.refused == len(flood):
                break
        assert check.refused == len(flood)
    finally:
        for s in socks:
            s.close()
        for conn in flood:
            conn.close()
