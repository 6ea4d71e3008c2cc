"""The contract in front of any ASGI application, on the raw byte headers
the server received:

- every HTTP request and WebSocket handshake passes `contract.Gate` before
  the application sees it; a refused one is answered here (its connection
  closed: "Connection: close"), or, for a WebSocket, closed before it is
  accepted, which the server turns into a 403;
- the contract's own endpoints are answered here: GET /health (with the
  proof for ?nonce=), POST /shutdown (which calls `on_shutdown`) and
  everything under /.quorvane/ (POST /.quorvane/ticket);
- a stream's request with a ticket instead of the token passes when the
  ticket is good for it (see `streams`);
- CORS is the contract's alone: the application's Access-Control-* headers
  are dropped, and an allowed origin's are added;
- scope types other than http, websocket and lifespan are refused;
- a request body over `max_body` bytes gets 413 before the application
  reads past it: at once when its Content-Length says so, else as soon as
  the application has received that much (it then sees an exception from
  `receive`, and its own reply is dropped);
- an exception in the application gives one line (type, message, innermost
  frame) and, when no reply has started, a 500; in the middle of a reply,
  `ReplyCut` raised to the server, which closes the connection;
- at a stop's start (`end_streams`), every open event stream (a reply of
  type text/event-stream) gets the stop event and its end, and the
  application's part of every open stream, WebSockets included, is
  cancelled if it has not ended `STREAM_GRACE` seconds later; from then on
  no stream counts as a request under way.

Behind another ASGI server:

    log = contract.Log()
    gate = contract.Gate(token, port, contract.allowed_origins(os.environ, log))
    app = asgi.Wrapped(my_app, gate, log, on_shutdown=stop)
"""

from __future__ import annotations

from collections.abc import Awaitable, Callable, MutableMapping
from typing import Any

from . import contract

Scope = MutableMapping[str, Any]
Message = MutableMapping[str, Any]
Receive = Callable[[], Awaitable[Message]]
Send = Callable[[Message], Awaitable[None]]
App = Callable[[Scope, Receive, Send], Awaitable[None]]


# Seconds the application's part of a stream has, once the stream was
# ended for a stop, to end by itself before it is cancelled.
STREAM_GRACE = 0.3


def _nothing(reason: str) -> None:
    pass


class _Stream:
    """An open stream: an event stream's reply, or a WebSocket."""

    def __init__(self, task: Any, send: Send | None) -> None:
        self.task = task
        self.send = send  # the server's, for an event stream
        self.counted = send is not None  # in `Wrapped.running`
        self.finished = False  # the reply's end is out
        self.stopped = False  # ended by the stop: what its task raises now is no fault
        self.client: Any = None  # the scope's client, which names its connection


def _is_event_stream(headers: Any) -> bool:
    return any(bytes(n).lower() == b"content-type"
               and bytes(v).lower().startswith(b"text/event-stream") for n, v in headers)


class ReplyCut(Exception):
    """Raised to the server once the application failed in the middle of
    its reply: the server closes the connection, so that the client does
    not take a part for the whole. The line is written already; the runner
    writes none for it."""


class BodyTooLarge(Exception):
    """What `receive` raises in the application once a body has gone past
    the limit: the 413 is out already."""


def _declared_length(headers: Any) -> int | None:
    for name, value in headers:
        if bytes(name).lower() == b"content-length" and bytes(value).strip().isdigit():
            return int(value)
    return None


def _as_bytes(value: Any) -> bytes:
    """A scope's path or query as bytes: some servers give text where ASGI
    says bytes (uvicorn 0.17.6's WebSocket scope gives raw_path as text)."""
    if isinstance(value, str):
        return value.encode("utf-8", "surrogateescape")
    return bytes(value or b"")


class Wrapped:
    """`app` behind the contract. `running` is the number of the
    application's HTTP requests under way, for the stop line."""

    def __init__(self, app: App, gate: contract.Gate, log: contract.Log,
                 on_shutdown: Callable[[str], None] = _nothing,
                 state: dict[str, Any] | None = None, max_body: int = contract.MAX_BODY) -> None:
        self.app = app
        self.max_body = max_body
        # What the application's lifespan left for its requests (see Lifespan).
        self.state = state
        self.gate = gate
        self.log = log
        self.on_shutdown = on_shutdown
        self.running = 0
        self.streams: set[_Stream] = set()
        self.stopping = False

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        kind = scope.get("type")
        if self.state and kind in ("http", "websocket"):
            scope = dict(scope, state=dict(self.state))
        if kind == "lifespan":
            await self.app(scope, receive, send)
        elif kind == "http":
            await self._http(scope, receive, send)
        elif kind == "websocket":
            await self._websocket(scope, receive, send)
        else:
            self.log.limited("refused a connection of type %s" % contract.printable(str(kind), 32))

    def _decide(self, scope: Scope, websocket: bool) -> tuple[bytes, bytes, contract.Decision]:
        method = b"GET" if websocket else str(scope.get("method", "")).encode("latin-1", "replace")
        path = _as_bytes(scope.get("raw_path")) or _as_bytes(str(scope.get("path", "")))
        query = _as_bytes(scope.get("query_string"))
        return method, path, self.gate.check(method, path, query, list(scope.get("headers", ())),
                                             websocket)

    async def _http(self, scope: Scope, receive: Receive, send: Send) -> None:
        method, path, decision = self._decide(scope, False)
        if decision.status is None:
            declared = _declared_length(scope.get("headers", ()))
            if declared is not None and declared > self.max_body:
                decision = contract.body_too_large(self.max_body, decision.headers)
        if decision.status is not None:
            await self._answer(decision, method, path, send)
            if decision.shutdown:
                self.on_shutdown("POST /shutdown")
            return

        cors = decision.headers
        started: int | None = None  # the status of the application's reply
        finished = False
        received = 0
        too_large: contract.Decision | None = None
        stream: _Stream | None = None

        async def send_with_cors(message: Message) -> None:
            nonlocal started, finished, stream
            if too_large is not None:
                return  # the 413 is the reply
            if stream is not None and stream.finished:
                return  # ended by the stop: the stop event was its last
            if message.get("type") == "http.response.body" and not message.get("more_body"):
                finished = True
                if stream is not None:
                    stream.finished = True
            if message.get("type") == "http.response.start":
                started = int(message.get("status", 200))
                message = dict(message)
                message["headers"] = contract.strip_cors(message.get("headers", ())) + cors
                if _is_event_stream(message["headers"]):
                    import asyncio
                    stream = _Stream(asyncio.current_task(), send)
                    stream.client = scope.get("client")
                    self._opened(stream)
            await send(message)

        async def bounded_receive() -> Message:
            nonlocal received, too_large
            message = await receive()
            if message.get("type") == "http.request" and too_large is None:
                received += len(message.get("body", b""))
                if received > self.max_body:
                    too_large = contract.body_too_large(self.max_body, cors)
                    if started is None:
                        await self._answer(too_large, method, path, send, logged=False)
            if too_large is not None:
                raise BodyTooLarge("request body over %d bytes" % self.max_body)
            return message

        self.running += 1
        try:
            await self.app(scope, bounded_receive, send_with_cors)
        except BaseException as e:
            if stream is not None and stream.stopped:
                return  # ended by the stop, the end is out; its cancel is no fault
            # The author's code raised; a CancelledError is not its fault.
            if not isinstance(e, Exception):
                raise
            if too_large is not None:
                return
            if started is not None and not finished:
                # One line, and the connection closed by the server.
                self.log.limited(contract.error_line("error in %s" % contract.request_line(
                    method, path, started, "reply cut off"), e))
                raise ReplyCut() from e
            # The application's own 500 (a framework sends one), or ours.
            self.log.limited(contract.error_line("error in %s" % contract.request_line(
                method, path, 500 if started is None else started), e))
            if started is None:
                body = b'{"error": "internal error"}\n'
                await send({"type": "http.response.start", "status": 500,
                            "headers": cors + [(b"content-type", b"application/json"),
                                               (b"content-length", b"%d" % len(body)),
                                               (b"connection", b"close")]})
                await send({"type": "http.response.body", "body": body})
        finally:
            if stream is None or stream.counted:
                self.running -= 1
            if stream is not None:
                self.streams.discard(stream)
            if too_large is not None:
                self.log.limited("refused " + contract.request_line(
                    method, path, 413 if started is None else "-", too_large.reason))

    async def _answer(self, decision: contract.Decision, method: bytes, path: bytes, send: Send,
                      logged: bool = True) -> None:
        """The contract's own reply; a refusal closes the connection and,
        unless `logged` is False, gives its line."""
        assert decision.status is not None
        body = contract.reply_body(decision)
        headers = list(decision.headers)
        if decision.body is not None:
            headers.append((b"content-type", b"application/json"))
        headers.append((b"content-length", b"%d" % len(body)))
        if decision.refused:
            headers.append((b"connection", b"close"))
            if logged:
                self.log.limited("refused " + contract.request_line(
                    method, path, decision.status, decision.reason))
        await send({"type": "http.response.start", "status": decision.status,
                    "headers": headers})
        await send({"type": "http.response.body", "body": body})

    async def _websocket(self, scope: Scope, receive: Receive, send: Send) -> None:
        method, path, decision = self._decide(scope, True)
        if decision.status is not None:
            # Closed before it is accepted: the server answers the
            # handshake with 403 (whatever the gate's status for a plain
            # request), and the application never sees it.
            message = await receive()
            sent: int | str = "not answered (the client left)"
            if message.get("type") == "websocket.connect":
                await send({"type": "websocket.close", "code": 1008})
                sent = 403
            self.log.limited("refused WebSocket " + contract.request_line(
                method, path, sent, decision.reason))
            return
        import asyncio
        stream = _Stream(asyncio.current_task(), None)
        self._opened(stream)

        async def bounded_receive() -> Message:
            message = await receive()
            if message.get("type") == "websocket.receive":
                data = message.get("bytes")
                text = message.get("text")
                size = len(data) if data is not None else len((text or "").encode())
                if size > self.max_body:
                    await send({"type": "websocket.close", "code": 1009})
                    self.log.limited("closed WebSocket %s: a message over %d bytes" % (
                        contract.printable(path), self.max_body))
                    return {"type": "websocket.disconnect", "code": 1009}
            return message

        try:
            await self.app(scope, bounded_receive, send)
        except BaseException as e:
            if stream.stopped:
                return
            if not isinstance(e, Exception):
                raise
            self.log.limited(contract.error_line(
                "error in WebSocket %s" % contract.printable(path), e))
        finally:
            self.streams.discard(stream)

    def _opened(self, stream: _Stream) -> None:
        self.streams.add(stream)
        if self.stopping:  # opened on a kept connection as the stop began
            self._end(stream)

    def end_streams(self) -> None:
        """At the start of a stop, in the server's loop: every open stream
        is told and ended (the server closes a WebSocket itself, with
        1012, as it stops; an event stream gets the stop event and the
        end of its reply here), and its application part has
        `STREAM_GRACE` seconds to end before it is cancelled."""
        self.stopping = True
        for stream in list(self.streams):
            self._end(stream)

    def _end(self, stream: _Stream) -> None:
        import asyncio
        stream.stopped = True
        if stream.counted:
            stream.counted = False
            self.running -= 1
        if stream.send is not None and not stream.finished:
            stream.finished = True
            asyncio.ensure_future(self._send_end(stream.send))

        def cancel() -> None:
            if not stream.task.done():
                stream.task.cancel()
        asyncio.get_running_loop().call_later(STREAM_GRACE, cancel)

    @staticmethod
    async def _send_end(send: Send) -> None:
        from . import streams
        try:
            await send({"type": "http.response.body", "body": streams.STOP_EVENT,
                        "more_body": True})
            await send({"type": "http.response.body", "body": b"", "more_body": False})
        except Exception:
            pass  # the client has gone already


class Lifespan:
    """Drives an application's lifespan protocol, so that its startup is
    over before the backend announces itself and its shutdown runs inside
    the stop deadline, whatever the server does about lifespan.

    The protocol's rule for an application that does not speak it: one
    that raises before it has sent any lifespan message is served without
    lifespan (`skipped` then says so in one line). One that sends
    lifespan.startup.failed, or raises after it has sent anything, has
    failed its startup. A failure is one line: the exception's type,
    message and where it was raised when the application raised one (a
    framework's failure message is a whole traceback), else its message."""

    # How long an application that reported a failure may take to end (a
    # framework raises right after the message).
    ENDING = 1.0

    def __init__(self, app: App) -> None:
        self.app = app
        self.state: dict[str, Any] = {}
        self.skipped: str | None = None
        self._sent = False
        self._task: Any = None
        self._inbox: Any = None
        self._answer: Any = None

    async def startup(self) -> str | None:
        """None once the application's startup is complete (or it has
        none); otherwise the failure, as one line."""
        import asyncio
        self._inbox = asyncio.Queue()
        self._task = asyncio.ensure_future(self._main())
        failed = await self._exchange("startup")
        if failed is None and self._task.done() and self.skipped is None:
            # Complete, and gone at once: its shutdown can never run.
            failed = self._ended("lifespan startup failed")
        return failed

    async def shutdown(self) -> str | None:
        if self._task is None or self.skipped is not None:
            return None
        if self._task.done():
            return self._ended("lifespan failed")
        return await self._exchange("shutdown")

    async def _exchange(self, phase: str) -> str | None:
        import asyncio
        self._answer = asyncio.get_running_loop().create_future()
        await self._inbox.put({"type": "lifespan." + phase})
        await asyncio.wait({self._answer, self._task}, return_when=asyncio.FIRST_COMPLETED)
        if not self._answer.done():
            error = None if self._task.cancelled() else self._task.exception()
            if error is None:
                return None
            if phase == "startup" and not self._sent:
                self.skipped = contract.error_line("lifespan unsupported, serving without it",
                                                   error)
                return None
            return contract.error_line("lifespan %s failed" % phase, error)
        message: str | None = self._answer.result()
        if message is None:
            return None
        # The exception behind the failure, when the application raises one.
        await asyncio.wait({self._task}, timeout=self.ENDING)
        if self._task.done():
            error = None if self._task.cancelled() else self._task.exception()
            if error is not None:
                return contract.error_line("lifespan %s failed" % phase, error)
        else:
            self._task.cancel()
        return contract.printable("lifespan %s failed: %s" % (phase, message), 400)

    def _ended(self, what: str) -> str | None:
        """The line for a lifespan that has ended by itself: None when it
        returned, the exception's line when it raised (which also keeps
        asyncio from logging it as never retrieved)."""
        if self._task.cancelled():
            return None
        error = self._task.exception()
        return None if error is None else contract.error_line(what, error)

    async def _main(self) -> None:
        scope = {"type": "lifespan", "asgi": {"version": "3.0", "spec_version": "2.0"},
                 "state": self.state}
        await self.app(scope, self._receive, self._send)

    async def _receive(self) -> Message:
        message: Message = await self._inbox.get()
        return message

    async def _send(self, message: Message) -> None:
        kind = message.get("type", "")
        self._sent = True
        if self._answer is None or self._answer.done():
            return
        if kind.endswith(".complete"):
            self._answer.set_result(None)
        elif kind.endswith(".failed"):
            self._answer.set_result(str(message.get("message", "")))
