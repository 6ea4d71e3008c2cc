"""The backend's listening sockets, made in one place: loopback only
(127.0.0.1 and [::1]), on one port the kernel chooses, with one hook, `admit`, that every accepted
connection passes before any server sees a byte of it.

- asyncio (and so uvicorn, given the socket through
  `Server.serve(sockets=[...])`) calls the socket's own `accept()` for each
  connection: `Listener.accept` closes what `admit` refuses and goes on to
  the next one.
- The standard library's socketserver takes connections through
  `accept_unchecked()` and asks `verify_request(conn)`, which is `admit`.
"""

from __future__ import annotations

import errno
import socket
from collections.abc import Callable

from . import admission

# Connections one accept() call may refuse before it lets the event loop go
# on: another user who connects as fast as they are closed must not keep
# the loop from the application's requests.
REFUSED_PER_ACCEPT = 16


def admit(conn: socket.socket) -> bool:
    """Whether the connection `conn` may be served: it comes from the
    backend's own user (see `admission`). Nothing has been read from it."""
    return admission.CHECK.admit(conn)


def verify_request(conn: socket.socket) -> bool:
    """For socketserver's `verify_request`: the same decision as `accept`."""
    return admit(conn)


class Listener(socket.socket):
    """A listening TCP socket whose `accept()` returns only admitted
    connections."""

    def accept(self) -> tuple[socket.socket, object]:
        refused = 0
        while True:
            conn, address = super().accept()
            if admit(conn):
                return conn, address
            _close(conn)
            refused += 1
            # An event loop takes this as "nothing more for now", serves
            # what else is ready, and comes back for the rest.
            if refused >= REFUSED_PER_ACCEPT and self.gettimeout() == 0.0:
                raise BlockingIOError(errno.EAGAIN, "refused connections; more to come")

    def accept_unchecked(self) -> tuple[socket.socket, object]:
        """A connection as the kernel gives it, for a server that calls
        `verify_request` itself."""
        return super().accept()


def _close(conn: socket.socket) -> None:
    try:
        conn.close()
    except OSError:
        pass


SOMAXCONN = "/proc/sys/net/core/somaxconn"
# The kernel's own default since Linux 5.4, for where /proc cannot be read;
# the kernel caps a larger backlog at somaxconn anyway.
FALLBACK_BACKLOG = 4096
# Ports tried when another program already holds [::1] on the one the
# kernel gave for 127.0.0.1.
PORT_ATTEMPTS = 10


def somaxconn() -> int:
    """The longest accept queue the kernel allows: another user's flood of
    connections fills a short one, and the application's own connections
    then wait on SYN retries, seconds each."""
    try:
        with open(SOMAXCONN, "rb") as f:
            value = int(f.read().strip())
    except (OSError, ValueError):
        return FALLBACK_BACKLOG
    return value if value > 0 else FALLBACK_BACKLOG


def _socket(family: int) -> Listener:
    # IPPROTO_TCP named, not left 0: asyncio sets TCP_NODELAY only on a
    # socket whose proto says TCP, and the accepted sockets inherit it. With
    # Nagle on, a reply written in two pieces waits for the client's delayed
    # ACK on a kept-alive connection: 40 ms a request.
    sock = Listener(family, socket.SOCK_STREAM, socket.IPPROTO_TCP)
    try:
        # Connections this backend closed first stay in TIME_WAIT for a
        # while after it has ended; they inherit this option, and without
        # it they would keep the port from being bound again until then.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6:
            sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    except BaseException:
        sock.close()
        raise
    return sock


# What bind() on ::1 says where the host has no IPv6 loopback: no IPv6 at
# all, or IPv6 switched off on lo.
_NO_IPV6 = (errno.EAFNOSUPPORT, errno.EADDRNOTAVAIL, errno.EPROTONOSUPPORT)


def _bind_v6(port: int) -> Listener | OSError:
    """A socket bound to [::1]:`port`, or the error (not raised)."""
    try:
        sock = _socket(socket.AF_INET6)
    except OSError as e:
        return e
    try:
        sock.bind(("::1", port, 0, 0))
    except OSError as e:
        sock.close()
        return e
    return sock


def listen(backlog: int | None = None,
           note: Callable[[str], None] | None = None) -> list[Listener]:
    """Listeners on 127.0.0.1 and [::1], on one port the kernel chooses (it
    is `getsockname()[1]` of the first); close-on-exec, as Python makes every
    socket. A page that calls `localhost` reaches [::1] first: held by
    another user, that listener would get the page's token. Both are bound
    before either listens, and the port is found in /proc/net/tcp only from
    listen() on. Where [::1]'s side of a port is taken, another port is
    tried, `PORT_ATTEMPTS` in all; then OSError. Where the host has no IPv6
    loopback there is no [::1] to hold: only 127.0.0.1, and `note` is told
    so in one line."""
    if backlog is None:
        backlog = somaxconn()
    # A port refused here is held until the end, so that the kernel does
    # not give it again.
    refused: list[socket.socket] = []
    try:
        for _ in range(PORT_ATTEMPTS):
            v4 = _socket(socket.AF_INET)
            try:
                v4.bind(("127.0.0.1", 0))
                port = v4.getsockname()[1]
                v6 = _bind_v6(port)
                if isinstance(v6, OSError):
                    if v6.errno == errno.EADDRINUSE:
                        refused.append(v4)
                        continue
                    if v6.errno not in _NO_IPV6:
                        raise v6
                    v4.listen(backlog)
                    if note is not None:
                        note("no IPv6 loopback here (%s); listening on 127.0.0.1 only"
                             % (v6.strerror or v6))
                    return [v4]
                try:
                    # Fails when another program bound beside ours (both
                    # with SO_REUSEADDR) and listens first.
                    v6.listen(backlog)
                    v4.listen(backlog)
                except OSError as e:
                    v6.close()
                    if e.errno != errno.EADDRINUSE:
                        raise
                    refused.append(v4)  # not listening: its listen() failed, or was not called
                    continue
                return [v4, v6]
            except BaseException:
                v4.close()
                raise
        raise OSError(errno.EADDRINUSE, "another program holds [::1] on each of %d ports the "
                      "kernel gave for 127.0.0.1" % PORT_ATTEMPTS)
    finally:
        for sock in refused:
            sock.close()

