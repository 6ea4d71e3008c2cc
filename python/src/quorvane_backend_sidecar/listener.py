"""The backend's listening socket, made in one place: loopback only, on a
port the kernel chooses, with one hook, `admit`, that every accepted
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

from . import admission

BACKLOG = 128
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


def listen(backlog: int = BACKLOG) -> Listener:
    """A Listener on 127.0.0.1, on a port the kernel chooses; its port is
    `getsockname()[1]`. Close-on-exec, as Python makes every socket."""
    # IPPROTO_TCP named, not left 0: asyncio sets TCP_NODELAY only on a
    # socket whose proto says TCP, and the accepted sockets inherit it. With
    # Nagle on, a reply written in two pieces waits for the client's delayed
    # ACK on a kept-alive connection: 40 ms a request.
    sock = Listener(socket.AF_INET, socket.SOCK_STREAM, socket.IPPROTO_TCP)
    try:
        # Connections this backend closed first stay in TIME_WAIT for a
        # while after it has ended; they inherit this option, and without
        # it they would keep the port from being bound again until then.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", 0))
        sock.listen(backlog)
    except BaseException:
        sock.close()
        raise
    return sock
