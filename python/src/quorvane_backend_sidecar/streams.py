"""Live updates for a web page: the single-use tickets that let a page open
an EventSource or a WebSocket, which can send no Authorization header, and
the Server-Sent Events format. Standard library only, no I/O.

A page with the token asks for a ticket with an ordinary request,

    POST /.quorvane/ticket?kind=events&path=/progress
    Authorization: Bearer <token>

and opens the stream with it in the query (`?quorvane_ticket=<ticket>`).
The backend takes a ticket once, for the path and the kind it was issued
for, from the origin it was issued to, within `TICKET_LIFETIME` seconds;
every other check of the contract still applies to the handshake. A ticket
is 32 random bytes, and the store keeps only its SHA-256: no lookup takes
a time that depends on how much of a guess was right, and a dump of the
store holds nothing a client could present.
"""

from __future__ import annotations

import hashlib
import os
import threading
import time

# Every path under this prefix is the contract's: the backend answers it
# itself (404 for a name it does not know), so no route of the application
# can ever take one of them.
RESERVED_PREFIX = b"/.quorvane/"
TICKET_PATH = RESERVED_PREFIX + b"ticket"
# The query parameter that carries a ticket.
TICKET_PARAMETER = b"quorvane_ticket"
# Seconds a ticket is good for: long enough for a page to open its stream
# on a busy machine, too short for a copy found later to be of use.
TICKET_LIFETIME = 10.0
# Tickets not yet used at once; a page that asks for more gets 429.
TICKETS_MAX = 256

WEBSOCKET = "websocket"
EVENTS = "events"
KINDS = (WEBSOCKET, EVENTS)
KIND_NAMES = {WEBSOCKET: "a WebSocket", EVENTS: "an event stream"}

# Paths a ticket is never issued for: the contract's own.
_CONTRACT_PATHS = (b"/health", b"/shutdown")

# What an event stream gets when the backend stops, before its end: the
# page's module closes its EventSource on it instead of letting the browser
# reconnect to a port that may soon be another program's.
STOP_EVENT_NAME = "quorvane-stop"
# What a WebSocket is closed with when the backend stops (the runner's
# pinned WebSocket implementation sends it as its server stops).
STOP_CLOSE_CODE = 1012


def kind_of(method: bytes, accept: bytes | None, websocket: bool) -> str | None:
    """Which kind of stream a request opens: WEBSOCKET for a handshake,
    EVENTS for a GET that accepts text/event-stream (what EventSource
    sends), None for anything else, which no ticket opens."""
    if websocket:
        return WEBSOCKET
    if method == b"GET" and accept is not None and b"text/event-stream" in accept.lower():
        return EVENTS
    return None


def ticket_request(kind: bytes | None, path: bytes | None) -> tuple[str, bytes] | str:
    """The query of a ticket request, decoded: (kind, path), or why it
    cannot have one."""
    if kind is None or kind.decode("latin-1") not in KINDS:
        return "kind must be %s" % " or ".join(KINDS)
    if path is None or not path.startswith(b"/") or path.startswith(b"//"):
        return "path must be the stream's path, starting with /"
    if path in _CONTRACT_PATHS or path.startswith(RESERVED_PREFIX) or b"?" in path:
        return "no ticket is issued for that path"
    return kind.decode("latin-1"), path


class _Issued:
    # A plain class: a dataclass takes a millisecond to define, and this
    # module is imported before the backend is ready.
    __slots__ = ("path", "kind", "origin", "expires", "used")

    def __init__(self, path: bytes, kind: str, origin: bytes | None, expires: float) -> None:
        self.path = path
        self.kind = kind
        self.origin = origin
        self.expires = expires
        self.used = False


def _new_ticket() -> str:
    # What secrets.token_urlsafe(32) does, without importing secrets (and
    # random) on the way to ready.
    import base64
    return base64.urlsafe_b64encode(os.urandom(32)).rstrip(b"=").decode("ascii")


def _key(ticket: bytes) -> bytes:
    return hashlib.sha256(ticket).digest()


class Tickets:
    """The tickets issued and not yet expired, by their hash. Thread-safe:
    the standard-library server answers each connection in a thread of its
    own, and two handshakes with one ticket may race; the lock makes
    exactly one of them the taker. `now` is the monotonic clock's reading,
    given by the caller so that tests can move it."""

    def __init__(self, lifetime: float = TICKET_LIFETIME, limit: int = TICKETS_MAX) -> None:
        self.lifetime = lifetime
        self.limit = limit
        self._issued: dict[bytes, _Issued] = {}
        self._lock = threading.Lock()

    def issue(self, path: bytes, kind: str, origin: bytes | None,
              now: float | None = None) -> str | None:
        """A new ticket, or None when `limit` are outstanding."""
        now = time.monotonic() if now is None else now
        ticket = _new_ticket()
        with self._lock:
            self._prune(now)
            # An expired ticket kept only to say "expired" is not outstanding.
            if sum(1 for t in self._issued.values()
                   if not t.used and now < t.expires) >= self.limit:
                return None
            self._issued[_key(ticket.encode("ascii"))] = _Issued(path, kind, origin,
                                                                  now + self.lifetime)
        return ticket

    def take(self, ticket: bytes, path: bytes, kind: str | None, origin: bytes | None,
             now: float | None = None) -> str | None:
        """Uses up `ticket` for a request to `path` of `kind` from
        `origin`: None when it opens that request, else why not. A ticket
        presented once is used, whether it opens the request or not."""
        now = time.monotonic() if now is None else now
        with self._lock:
            self._prune(now)
            issued = self._issued.get(_key(ticket))
            if issued is None:
                return "unknown or expired ticket"
            if issued.used:
                return "ticket already used"
            issued.used = True
            if now >= issued.expires:
                return "ticket expired"
        if issued.origin != origin:
            return "ticket issued to another origin"
        if issued.path != path:
            return "ticket issued for another path"
        if issued.kind != kind:
            return "ticket issued for %s" % KIND_NAMES[issued.kind]
        return None

    def _prune(self, now: float) -> None:
        # An expired ticket is kept for one more lifetime, so that a late
        # use of it says "expired" rather than "unknown".
        gone = [k for k, t in self._issued.items() if now >= t.expires + self.lifetime]
        for k in gone:
            del self._issued[k]


def event(data: str, name: str | None = None, event_id: str | None = None) -> bytes:
    """One Server-Sent Event: `data` over as many "data:" lines as it has
    lines, an optional event name and id. A name or id with a line break
    would end the field early, so such breaks become spaces."""
    lines = []
    if event_id is not None:
        lines.append("id: " + _one_line(event_id))
    if name is not None:
        lines.append("event: " + _one_line(name))
    for line in data.replace("\r\n", "\n").replace("\r", "\n").split("\n"):
        lines.append("data: " + line)
    return ("\n".join(lines) + "\n\n").encode("utf-8")


def _one_line(text: str) -> str:
    return text.replace("\r", " ").replace("\n", " ")


STOP_EVENT = event("the backend is stopping", STOP_EVENT_NAME)
