"""Serve an ASGI application with uvicorn under the whole contract, in one
call from the backend's `app/runtime.py`:

    from quorvane_backend_sidecar import runner

    if __name__ == "__main__":
        runner.run("app.service:app")

`run` takes "module:attribute" (imported only after the guard, so the
framework's import comes after it) or a function that returns the
application (called after the guard). It then:

1. checks the command line (`start --mode packaged`, else the usage and
   exit code 2), runs the guard, reads QUORVANE_DATA_DIR, takes SIGTERM and
   SIGINT, and claims the data directory (exit code 3 when another backend
   has it);
2. imports the application; a stop asked for meanwhile ends the backend
   with exit code 0;
3. listens on 127.0.0.1 and [::1] (the runner's own sockets, see `listener`), runs
   the application's lifespan startup, and only then announces itself in
   backend.json;
4. serves with uvicorn (h11, wsproto and asyncio, whatever else is
   installed; at most `contract.MAX_CONNECTIONS` connections), the
   application behind `asgi.Wrapped`, uvicorn's log lines routed into the
   bounded log;
5. on a stop (POST /shutdown, SIGTERM, SIGINT, the launcher's death):
   withdraws backend.json, ends every open stream (an event stream gets
   the stop event and its end; uvicorn closes a WebSocket with 1012),
   stops accepting, gives running requests a
   second, runs the lifespan shutdown, and ends with exit code 0 within
   `contract.STOP_DEADLINE` seconds: what still runs then is cut off (its
   connection closed without a reply, thread-pool routes included) and
   counted in the stop line. Every process the backend started, orphans
   included, ends with it (`_process.end`).

uvicorn runs its event loop in a thread of its own: it leaves the signals
to the main thread there, and the main thread keeps the deadline whatever
the loop does. uvicorn is used through `Config`, `Server` and
`Server.serve(sockets=...)` alone.
"""

from __future__ import annotations

import os
import sys
import time
from collections.abc import Callable, Iterable, Sequence
from typing import Any, NoReturn

from . import _process

# Versions the runner was tested with (Debian 12's and Debian 13's).
TESTED_UVICORN = ("0.17.6", "0.32.0")
# Of the stop deadline, what running requests get before the lifespan
# shutdown starts.
REQUEST_GRACE = _process.REQUEST_GRACE


def run(app: str | Callable[[], Any], *, wrapper_variables: Iterable[str] = (),
        argv: Sequence[str] | None = None, max_body: int | None = None) -> NoReturn:
    """Serves `app` under the contract and ends the process with the
    backend's exit code. `wrapper_variables`: see `guard.guard`.
    `max_body`: the largest request body, and WebSocket message, in bytes;
    `contract.MAX_BODY` by default."""
    sys.exit(main(app, wrapper_variables=wrapper_variables, argv=argv, max_body=max_body))


def main(app: str | Callable[[], Any], *, wrapper_variables: Iterable[str] = (),
         argv: Sequence[str] | None = None, max_body: int | None = None) -> int:
    begun = _process.begin(argv, wrapper_variables)
    if isinstance(begun, int):
        return begun
    from . import contract
    log, run_dir, stopper = begun.log, begun.run, begun.stopper

    try:
        application = load(app)
    except (Exception, SystemExit) as e:
        # SystemExit too: the interpreter's exit would wait for the threads
        # the import started, with the stop signals already the package's.
        log(contract.error_line("cannot load the application", e))
        _process.end_now(run_dir, log, 1)
    stopper.poll()
    if stopper.reason is not None:  # asked while the application loaded
        contract.ignore_stop_signals()
        log("stopping (%s)" % stopper.reason)
        _process.end(run_dir, log, 0, stopper.at or time.monotonic())
    try:
        serving = _Serving(application, log, run_dir, stopper,
                           contract.MAX_BODY if max_body is None else max_body)
    except OSError as e:
        log("cannot listen: %s" % contract.printable(str(e)))
        _process.end_now(run_dir, log, 1)
    return serving.run()


def load(app: str | Callable[[], Any]) -> Any:
    """The application: "module:attribute" imported, or the factory called."""
    if not isinstance(app, str):
        return app()
    module_name, _, attribute = app.partition(":")
    if not module_name or not attribute:
        raise ValueError("expected \"module:attribute\", got %r" % app)
    import importlib
    target: Any = importlib.import_module(module_name)
    for part in attribute.split("."):
        target = getattr(target, part)
    return target


def route_log(log: Any) -> None:
    """uvicorn's (and asyncio's) warnings and errors as one bounded,
    escaped line each, without the traceback; their information lines not
    at all. An error a client causes (a request that does not parse) says
    what uvicorn says; an exception carries its type and message."""
    import asyncio
    import logging

    from . import asgi, contract

    class Handler(logging.Handler):
        def emit(self, record: logging.LogRecord) -> None:
            error = record.exc_info[1] if record.exc_info else None
            # A cut-off reply's line is the wrapper's.
            if isinstance(error, (asyncio.CancelledError, asgi.ReplyCut)):
                return
            try:
                text = record.getMessage().strip()
            except Exception:
                text = str(record.msg)
            if error is not None:
                text += " (%s: %s)" % (type(error).__name__, error)
            log.limited("%s: %s" % (record.name.split(".")[0], contract.printable(text)))

    for name in ("uvicorn", "asyncio"):
        logger = logging.getLogger(name)
        logger.handlers[:] = [Handler(logging.WARNING)]
        logger.setLevel(logging.WARNING)
        logger.propagate = False


# Seconds a WebSocket closed by a stop waits for the peer's Close before
# its connection closes anyway.
CLOSE_WAIT = 0.5
# Seconds after the streams' grace at which a connection still closing (a
# stream's client that reads nothing) is cut.
STREAM_CUT = CLOSE_WAIT


def websocket_implementation(log: Any) -> Any:
    """uvicorn's WebSocket implementation: wsproto wherever it is installed
    (Debian's python3-uvicorn depends on python3-wsproto in 12 and 13), as
    h11 is for HTTP, so that both Debian releases behave alike; uvicorn's
    websockets one sends no close frame as the server stops. Without wsproto, WebSockets are off ("none"),
    which one line says.

    The one change to it: at a stop, the close is a whole closing
    handshake. uvicorn's own sends the Close (1012) and closes the
    connection at once, so the browser's answering Close meets a closed
    socket, the kernel answers it with a reset, and the page sees an
    unclean close. Here the connection stays open until the peer's Close
    has come (uvicorn closes it then) or CLOSE_WAIT has passed.

    And one addition: a message is bounded by `ws_max_size` as it comes
    (1009, as the wrapper closes a whole one), where uvicorn's would
    gather it whole in memory, whatever length its frames declare."""
    try:
        import wsproto.events
        from uvicorn.protocols.websockets.wsproto_impl import WSProtocol
    except ImportError:
        log("WebSockets are off: the venv has no wsproto (Debian: python3-wsproto)")
        return "none"

    class StoppingWSProtocol(WSProtocol):  # type: ignore[misc]
        # The size of the message coming in so far, and whether it was
        # refused: uvicorn's wsproto one gathers a message whole, however
        # long, before anyone can see its size.
        message_size = 0
        too_large = False

        def shutdown(self) -> None:
            from . import streams
            if self._close(streams.STOP_CLOSE_CODE):
                return
            transport = getattr(self, "transport", None)
            if (getattr(self, "handshake_complete", False) and getattr(self, "close_sent", False)
                    and transport is not None):
                # The Close for a message too large is out already: a
                # second one raises in wsproto. The peer's answer, or
                # CLOSE_WAIT, ends the connection.
                if not transport.is_closing():
                    import asyncio
                    asyncio.get_running_loop().call_later(CLOSE_WAIT, transport.close)
                return
            super().shutdown()

        def _close(self, code: int) -> bool:
            """The Close with `code`, the connection closed once the peer
            has answered it or CLOSE_WAIT has passed; False where this
            connection has no open WebSocket to close so."""
            transport = getattr(self, "transport", None)
            if (not getattr(self, "handshake_complete", False) or getattr(self, "close_sent", True)
                    or transport is None or transport.is_closing()):
                return False
            import asyncio
            self.close_sent = True
            self.queue.put_nowait({"type": "websocket.disconnect", "code": code})
            transport.write(self.conn.send(wsproto.events.CloseConnection(code=code)))
            asyncio.get_running_loop().call_later(CLOSE_WAIT, transport.close)
            return True

        def handle_text(self, event: Any) -> None:
            if self._within(len(event.data.encode("utf-8", "surrogatepass")),
                            event.message_finished):
                super().handle_text(event)

        def handle_bytes(self, event: Any) -> None:
            if self._within(len(event.data), event.message_finished):
                super().handle_bytes(event)

        def _within(self, size: int, finished: bool) -> bool:
            """Whether a piece of `size` bytes keeps its message within the
            limit; past it, the message is dropped and the WebSocket closed
            with 1009 and one line, as the wrapper does for a whole one."""
            if self.too_large:
                return False
            self.message_size += size
            limit = self.config.ws_max_size
            if self.message_size <= limit:
                if finished:
                    self.message_size = 0
                return True
            from . import asgi
            self.too_large = True
            self.text, self.bytes = "", b""
            if self._close(1009):
                scope = getattr(self, "scope", {})
                path = asgi._as_bytes(scope.get("raw_path")) or asgi._as_bytes(scope.get("path"))
                log_line = getattr(log, "limited", log)
                log_line(asgi.oversized_message_line(path, limit))
            return False

    return StoppingWSProtocol


class _Serving:
    def __init__(self, application: Any, log: Any, run_dir: Any,
                 stopper: _process.Stopper, max_body: int) -> None:
        from . import asgi, contract, listener
        self.log = log
        self.run_dir = run_dir
        self.stopper = stopper
        self.code = 1
        self.loop: Any = None
        self.server: Any = None
        self.stopping = False
        self.shutdown_now: Any = None
        self.socks = listener.listen(note=log)
        self.port = self.socks[0].getsockname()[1]
        self.token = contract.new_token()
        self.lifespan = asgi.Lifespan(application)
        gate = contract.Gate(self.token, self.port, contract.allowed_origins(os.environ, log))
        self.max_body = max_body
        self.app = asgi.Wrapped(application, gate, log, stopper.ask, self.lifespan.state,
                                max_body)

    def run(self) -> int:
        from . import contract
        try:
            self.server = self._server()
        except Exception as e:
            self.log(contract.error_line("cannot start uvicorn", e))
            # Not a return: the application is loaded, and what it started
            # (threads the interpreter's exit would wait for, processes)
            # ends as in any stop.
            _process.end_now(self.run_dir, self.log, 1)
        _process.start_thread(self._loop_thread, "uvicorn")
        self.stopper.wait_for_stop()
        if self.stopper.reason is None:  # the server ended by itself
            _process.end_now(self.run_dir, self.log, self.code)
        contract.ignore_stop_signals()
        start = self.stopper.at or time.monotonic()
        # Withdrawn before the listener closes: no client is sent to a
        # port that may soon be another program's.
        self.run_dir.withdraw()
        self.log("stopping (%s)" % self.stopper.reason)
        self.stopping = True  # seen by the loop's thread even before its loop runs
        self._in_loop(self._ask_exit)
        if not self.stopper.wait_for_end(start + REQUEST_GRACE):
            self._in_loop(self._end_lifespan)
        # The loop ends once the lifespan shutdown is over and no request
        # runs; those still running go on until the deadline.
        ended = self.stopper.wait_for_end(start + _process.TERM_AT)
        # The end withdraws again: a stop asked for just as the loop
        # announced may have come before the announcement.
        _process.end(self.run_dir, self.log, self.code if ended else 0, start,
                     lambda: self.app.running)

    def _server(self) -> Any:
        # No timeout_graceful_shutdown where uvicorn has it: a request it
        # cancels gets a 500; the deadline here closes it without a reply.
        import uvicorn

        from . import contract, listener
        version = getattr(uvicorn, "__version__", "unknown")
        if version not in TESTED_UVICORN:
            self.log("uvicorn %s was not tested with this runner (tested: %s)"
                     % (contract.printable(version, 32), ", ".join(TESTED_UVICORN)))
        options: dict[str, Any] = dict(
            http="h11", ws=websocket_implementation(self.log), loop="asyncio", lifespan="off", log_config=None, access_log=False,
            proxy_headers=False, server_header=False,
            # uvicorn counts the connection it is answering too: with this,
            # a request on a 65th connection gets 503, as the
            # standard-library server closes it.
            limit_concurrency=contract.MAX_CONNECTIONS + 1, timeout_keep_alive=5,
            # What uvicorn's websockets implementation bounds a message
            # with (a larger one closes the WebSocket with 1009); the
            # wsproto one bounds none, so its subclass here does.
            ws_max_size=self.max_body,
            # asyncio listens again with this: not uvicorn's 2048 but the
            # longest queue the kernel allows.
            backlog=listener.somaxconn())
        config = uvicorn.Config(self.app, **options)
        route_log(self.log)
        return uvicorn.Server(config)

    def _close_listeners(self) -> None:
        for sock in self.socks:
            sock.close()

    def _in_loop(self, call: Callable[[], None]) -> None:
        if self.loop is not None:
            try:
                self.loop.call_soon_threadsafe(call)
            except RuntimeError:
                pass  # the loop has closed

    def _ask_exit(self) -> None:
        # Before uvicorn's own stop, which would wait for the streams.
        clients = [s.client for s in self.app.streams if s.send is not None and s.client]
        self.app.end_streams()
        self.server.should_exit = True
        if clients:
            import asyncio

            from . import asgi
            asyncio.get_running_loop().call_later(asgi.STREAM_GRACE + STREAM_CUT,
                                                  self._cut_streams, clients)

    def _cut_streams(self, clients: list[Any]) -> None:
        """The event streams' connections still closing once their grace
        is over: a client that reads nothing takes neither the stream's end
        nor the rest of what was written before, and its connection would
        close only at the deadline."""
        for connection in list(self.server.server_state.connections):
            transport = getattr(connection, "transport", None)
            if (transport is not None and transport.is_closing()
                    and getattr(connection, "client", None) in clients):
                transport.abort()

    def _end_lifespan(self) -> None:
        if self.shutdown_now is not None:
            self.shutdown_now.set()

    def _loop_thread(self) -> None:
        import asyncio
        try:
            asyncio.run(self._serve())
        except BaseException as e:  # noqa: BLE001 - the main thread reports
            from . import contract
            self.log(contract.error_line("the server failed", e))
            self.code = 1
        finally:
            self.stopper.server_ended()

    async def _serve(self) -> None:
        import asyncio

        from . import admission, contract
        self.loop = asyncio.get_running_loop()
        self.shutdown_now = asyncio.Event()
        failed = await self.lifespan.startup()
        if failed is not None:
            self.log(failed)
            self._close_listeners()
            self.code = 1
            return
        if self.lifespan.skipped is not None:
            self.log(self.lifespan.skipped)
        if self.stopping:  # asked during the startup: nothing announced
            self._close_listeners()
            await self.lifespan.shutdown()
            self.code = 0
            return
        if not contract.announce(self.run_dir, self.port, self.token, self.log):
            self._close_listeners()
            await self.lifespan.shutdown()
            self.code = 1
            return
        # The self-test's connections wait in the backlog until serve()
        # accepts them.
        admission.CHECK.start([s.getsockname() for s in self.socks], self.log,
                              lambda: self.stopper.stopping)
        serving = asyncio.ensure_future(self.server.serve(sockets=self.socks))
        told = asyncio.ensure_future(self.shutdown_now.wait())
        await asyncio.wait({serving, told}, return_when=asyncio.FIRST_COMPLETED)
        failed = await self.lifespan.shutdown()
        if failed is not None:
            self.log.limited(failed)
        # Requests still running go on until the deadline ends the process.
        await asyncio.wait({serving})
        told.cancel()
        self.code = 0 if self.stopping else 1
        if serving.exception() is not None:
            self.log(contract.error_line("the server failed", serving.exception()))
            self.code = 1
        elif not self.stopping:
            self.log("the server ended by itself")
