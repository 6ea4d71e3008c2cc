"""A backend without a framework: the standard library's threading HTTP
server under the whole contract, with routes added in a few lines:

    from quorvane_backend_sidecar import stdlib_server

    routes = stdlib_server.Routes()

    @routes.get("/notes/{id}")
    def get_note(request):
        return 200, {"id": int(request.params["id"])}

    if __name__ == "__main__":
        stdlib_server.run(routes)

A route gets a `Request` and returns (status, body): the body is sent as
JSON, or nothing when it is None, or, for a body that is an
`EventStream`, as Server-Sent Events, each as it comes:

    @routes.get("/progress")
    def progress(request):
        def steps():
            for percent in range(0, 101, 10):
                yield streams.event(str(percent), "progress")
                time.sleep(0.1)
        return 200, stdlib_server.EventStream(steps())

A page opens it with an EventSource and a ticket (see `streams`); the
stream holds its connection, and its thread, while it runs. When the
backend stops, each open stream gets the stop event and its end at once.
There is no WebSocket here: use the runner for one.

`raise stdlib_server.Error(404, "no such note")` answers {"error": "no
such note"}. Every request has passed the contract's checks first; GET
/health, POST /shutdown and everything under /.quorvane/ (POST
/.quorvane/ticket) are the contract's own. Routes run in threads of their
own, one per connection, at most `contract.MAX_CONNECTIONS` at once.

`run` does what `runner.run` does (the command line, the guard, the claim,
the announcement, the signals, the bounded stop that ends every process
the backend started), and withdraws the announcement before the listener
closes. `run(routes, on_stop=close_things)` runs a stop hook where the
runner runs the lifespan shutdown.
"""

from __future__ import annotations

import json
import os
import re
import socket
import sys
import threading
import time
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass, field
from typing import Any, NoReturn

from . import _process

# Connections one listener gives at most per wake-up of the server's loop.
ACCEPTS_PER_WAKE = 64
# Seconds a connection may send nothing before it is closed: a client that
# sends nothing does not hold a thread, nor one of the connection slots, for
# long.
IDLE_TIMEOUT = 10.0


class Error(Exception):
    """Raised by a route: the reply is `status` with {"error": message}."""

    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        self.status = status
        self.message = message


@dataclass
class Request:
    method: str
    path: str
    query: dict[str, str]
    params: dict[str, str]
    headers: list[tuple[str, str]]
    body: bytes = b""

    def json(self) -> Any:
        """The body as JSON; Error 400 when it is not."""
        try:
            return json.loads(self.body)
        except ValueError:
            raise Error(400, "the body is not JSON") from None


class EventStream:
    """A route's body sent as Server-Sent Events: each item of `events` (a
    `streams.event(...)`, bytes) is written and flushed as it comes. The
    reply ends, and its connection closes, when the items do."""

    def __init__(self, events: Iterable[bytes]) -> None:
        self.events = events


# How long the stop waits, for all open event streams together, for
# writers blocked on clients that read nothing.
END_WAIT = 0.05


class _OpenStream:
    """An event stream being written, which the stop can end from another
    thread: both write under one lock, the stop's end is the last."""

    def __init__(self, wfile: Any, connection: Any) -> None:
        self.wfile = wfile
        self.connection = connection
        self.lock = threading.Lock()
        self.ended = False

    def write(self, data: bytes) -> bool:
        with self.lock:
            if self.ended:
                return False
            try:
                self.wfile.write(data)
                self.wfile.flush()
            except OSError:
                self.ended = True  # the client has gone
                return False
            return True

    def end(self, wait: float = END_WAIT, cut: bool = True) -> bool:
        """The stop event and the end, waiting at most `wait` seconds for
        the stream's writer: a write to a client that reads nothing may
        hold the lock until its time-out, and the stop has a deadline.
        Such a client's stream is cut (when `cut`), and the blocked write
        fails. False when the writer held the lock all along."""
        from . import streams
        if not (self.lock.acquire(timeout=wait) if wait > 0 else self.lock.acquire(False)):
            if cut:
                self.ended = True
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            return False
        try:
            if self.ended:
                return True
            self.ended = True
            try:
                self.connection.send(streams.STOP_EVENT, socket.MSG_DONTWAIT)
            except OSError:
                pass
            try:
                self.connection.shutdown(socket.SHUT_WR)
            except OSError:
                pass
        finally:
            self.lock.release()
        return True


Route = Callable[[Request], "tuple[int, Any]"]


@dataclass
class Routes:
    """Routes by method and path pattern; "{name}" matches one segment."""
    _table: list[tuple[str, re.Pattern[str], Route]] = field(default_factory=list)

    def add(self, method: str, pattern: str, route: Route) -> Route:
        regex = re.sub(r"\\\{(\w+)\\\}", r"(?P<\1>[^/]+)", re.escape(pattern))
        self._table.append((method.upper(), re.compile(regex + r"\Z"), route))
        return route

    def _adder(self, method: str, pattern: str) -> Callable[[Route], Route]:
        return lambda route: self.add(method, pattern, route)

    def get(self, pattern: str) -> Callable[[Route], Route]:
        return self._adder("GET", pattern)

    def post(self, pattern: str) -> Callable[[Route], Route]:
        return self._adder("POST", pattern)

    def put(self, pattern: str) -> Callable[[Route], Route]:
        return self._adder("PUT", pattern)

    def patch(self, pattern: str) -> Callable[[Route], Route]:
        return self._adder("PATCH", pattern)

    def delete(self, pattern: str) -> Callable[[Route], Route]:
        return self._adder("DELETE", pattern)

    def find(self, method: str, path: str) -> tuple[Route, dict[str, str]] | int:
        """The route and its parameters, or 404 or 405."""
        status = 404
        for m, regex, route in self._table:
            match = regex.match(path)
            if match:
                if m == method:
                    return route, match.groupdict()
                status = 405
        return status


def make_server(routes: Routes, log: Any, gate_box: list[Any],
                on_shutdown: Callable[[str], None], max_body: int | None = None) -> Any:
    """A ThreadingHTTPServer on the package's listener, not yet serving.
    `gate_box[0]` is the contract.Gate, set once the port is known; a body
    over `max_body` bytes (default `contract.MAX_BODY`) gets 413 unread."""
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
    from urllib.parse import parse_qsl, unquote

    from . import contract, listener
    limit = contract.MAX_BODY if max_body is None else max_body

    class Handler(BaseHTTPRequestHandler):
        server_version = "quorvane-backend"
        # Keep-alive for an HTTP/1.1 client: the application's client asks
        # for the proof and then sends the token on the same connection.
        protocol_version = "HTTP/1.1"
        # The headers and the body are two writes: with Nagle on, the body
        # would wait for the client's delayed ACK (40 ms) on a kept
        # connection.
        disable_nagle_algorithm = True
        timeout = IDLE_TIMEOUT
        # A request line that does not parse still gets a status line.
        default_request_version = "HTTP/1.0"
        refused_reason: str | None = None
        # The request's one line is written already (an exception's).
        logged = False
        # The reply is an event stream, no longer counted as a request.
        streamed = False

        def reply(self, status: int, body: Any = None, headers: Iterable[tuple[bytes, bytes]] = (),
                  close: bool = False) -> None:
            data = b"" if body is None else (json.dumps(body) + "\n").encode()
            self.send_response(status)
            for name, value in headers:
                self.send_header(name.decode("latin-1"), value.decode("latin-1"))
            if body is not None:
                self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            if close:
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()
            self.wfile.write(data)
            self.wfile.flush()

        def parse_request(self) -> bool:
            # Nothing of the connection's previous request counts for this
            # one: a request line that does not parse is logged as such.
            self.path = None  # type: ignore[assignment]
            self.refused_reason = None
            self.logged = False
            self.streamed = False
            return bool(super().parse_request())

        def body_length(self) -> int:
            """The Content-Length, 0 without one, -1 when it cannot be
            trusted: two of them, a value that is not a number, or a
            Transfer-Encoding, which this server does not decode (its body
            would be read as the next request)."""
            lengths = self.headers.get_all("Content-Length") or []
            if len(lengths) > 1 or self.headers.get("Transfer-Encoding") is not None:
                return -1
            try:
                length = int(lengths[0]) if lengths else 0
            except ValueError:
                return -1
            return length if length >= 0 else -1

        def handle_one(self) -> None:
            # Counted while it runs: the stop waits for requests, not for
            # kept connections that wait for their next one.
            server: Any = self.server
            with server.active_lock:
                server.busy += 1
            try:
                self.answer()
            finally:
                with server.active_lock:
                    if not self.streamed:
                        server.busy -= 1
                if server.stopping:
                    self.close_connection = True

        def answer(self) -> None:
            target = self.path.encode("latin-1", "replace")
            path, _, query = target.partition(b"?")
            raw = [(n.encode("latin-1", "replace"), v.encode("latin-1", "replace"))
                   for n, v in self.headers.items()]
            length = self.body_length()
            if length < 0:
                self.refused_reason = "body length"
                return self.reply(400, {"error": "bad request"}, close=True)
            decision = gate_box[0].check(self.command.encode("latin-1", "replace"), path, query,
                                         raw)
            # A reply that does not read the body closes the connection, or
            # the body would be read as the next request.
            unread = length > 0
            if decision.status is not None:
                self.refused_reason = decision.reason
                self.reply(decision.status, decision.body, decision.headers,
                           decision.refused or unread)
                if decision.shutdown:
                    on_shutdown("POST /shutdown")
                return
            cors = decision.headers
            text_path = unquote(path.decode("latin-1"))
            found = routes.find(self.command, text_path)
            if isinstance(found, int):
                return self.reply(found, {"error": "not found" if found == 404
                                          else "method not allowed"}, cors, unread)
            route, params = found
            if length > limit:
                refused = contract.body_too_large(limit, cors)
                self.refused_reason = refused.reason
                return self.reply(413, refused.body, refused.headers, True)
            body = self.rfile.read(length) if length else b""
            request = Request(self.command, text_path,
                              dict(parse_qsl(query.decode("latin-1"))), params,
                              list(self.headers.items()), body)
            try:
                status, answer = route(request)
            except Error as e:
                return self.reply(e.status, {"error": e.message}, cors)
            except Exception as e:
                log.limited(contract.error_line(
                    "error in %s" % contract.request_line(self.command, self.path, 500), e))
                self.logged = True
                return self.reply(500, {"error": "internal error"}, cors, True)
            if isinstance(answer, EventStream):
                return self.stream(status, answer, cors)
            self.reply(status, answer, cors)

        def stream(self, status: int, answer: EventStream, cors: contract.Headers) -> None:
            """The events as they come, on a reply that ends with its
            connection (no length, no chunks: what EventSource reads)."""
            server: Any = self.server
            self.close_connection = True
            self.send_response(status)
            for name, value in cors:
                self.send_header(name.decode("latin-1"), value.decode("latin-1"))
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Cache-Control", "no-store")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.flush()
            stream = _OpenStream(self.wfile, self.connection)
            with server.active_lock:
                self.streamed = True
                server.busy -= 1
                server.streams.add(stream)
                stopping = server.stopping
            if stopping:
                stream.end()
            try:
                for item in answer.events:
                    if not stream.write(item):
                        break
            except Exception as e:
                log.limited(contract.error_line(
                    "error in %s" % contract.request_line(self.command, self.path, "stream"), e))
                self.logged = True
            finally:
                with server.active_lock:
                    server.streams.discard(stream)
                close = getattr(answer.events, "close", None)
                if close is not None:
                    close()

        do_GET = do_POST = do_OPTIONS = do_PUT = do_DELETE = do_PATCH = do_HEAD = handle_one

        def log_request(self, code: Any = "-", size: Any = "-") -> None:
            code = getattr(code, "value", code)
            path = getattr(self, "path", None)
            if self.logged:
                return
            if path is None:  # the request line did not parse
                log.limited("refused a malformed request: %s (%s)" % (
                    code, contract.printable(getattr(self, "raw_requestline", b"")
                                             .rstrip(b"\r\n"))))
            elif isinstance(code, int) and code >= 400:
                prefix = "refused " if self.refused_reason else ""
                log.limited(prefix + contract.request_line(
                    self.command, path, code, self.refused_reason))

        def log_message(self, format: str, *args: Any) -> None:
            pass  # refused requests are logged once, above; nothing else is

    class Server(ThreadingHTTPServer):
        # Daemon threads, which server_close() does not wait for: the stop
        # waits for running requests only until its deadline.
        daemon_threads = True

        def __init__(self) -> None:
            self.connections = threading.BoundedSemaphore(contract.MAX_CONNECTIONS)
            self.active = 0  # connections open
            self.busy = 0  # requests under way
            self.streams: set[_OpenStream] = set()
            self.stopping = False
            self.active_lock = threading.Lock()
            super().__init__(("127.0.0.1", 0), Handler, bind_and_activate=False)
            self.socket.close()
            self.listeners = listener.listen(note=log)
            self.socket = self.listeners[0]
            self.server_address = self.socket.getsockname()
            self._stop_asked = False
            self._stopped = threading.Event()

        def serve_forever(self, poll_interval: float = 0.5) -> None:
            # socketserver's own loop takes one connection per wake-up, from
            # one socket: under another user's flood the queue then stays
            # full, and the application's connections wait on SYN retries.
            import selectors
            try:
                with selectors.PollSelector() as selector:
                    for sock in self.listeners:
                        sock.setblocking(False)
                        selector.register(sock, selectors.EVENT_READ)
                    while not self._stop_asked:
                        ready = selector.select(poll_interval)
                        for key, _ in ready:
                            if self._stop_asked:
                                break
                            self.accept_some(key.fileobj)
                        self.service_actions()
            finally:
                self._stopped.set()

        def accept_some(self, sock: Any) -> None:
            """What `sock` has waiting, up to ACCEPTS_PER_WAKE connections:
            bounded, so that a flood on one listener cannot keep the loop
            from the other, nor from a stop."""
            for _ in range(ACCEPTS_PER_WAKE):
                try:
                    request, address = sock.accept_unchecked()
                except OSError:
                    return  # nothing more waits (or it went before we took it)
                if not self.verify_request(request, address):
                    self.shutdown_request(request)
                    continue
                try:
                    self.process_request(request, address)
                except Exception:
                    self.handle_error(request, address)
                    self.shutdown_request(request)
                except BaseException:
                    self.shutdown_request(request)
                    raise

        def shutdown(self) -> None:
            self._stop_asked = True
            self._stopped.wait()

        def end_streams(self) -> None:
            """Every open event stream gets the stop event and its end."""
            with self.active_lock:
                self.stopping = True
                open_streams = list(self.streams)
            # The streams whose writers are free get the stop event at
            # once; the others share one wait, or a few blocked writers
            # would hold the stop for END_WAIT each.
            busy = [stream for stream in open_streams if not stream.end(0, cut=False)]
            deadline = time.monotonic() + END_WAIT
            for stream in busy:
                stream.end(max(0.0, deadline - time.monotonic()))

        def server_close(self) -> None:
            super().server_close()
            for sock in self.listeners[1:]:
                sock.close()

        def verify_request(self, request: Any, client_address: Any) -> bool:
            return listener.verify_request(request)

        def process_request(self, request: Any, client_address: Any) -> None:
            if not self.connections.acquire(blocking=False):
                log.limited("refused a connection: %d are open" % contract.MAX_CONNECTIONS)
                self.shutdown_request(request)
                return
            with self.active_lock:
                self.active += 1
            try:
                super().process_request(request, client_address)
            except BaseException:
                self.finished()
                raise

        def process_request_thread(self, request: Any, client_address: Any) -> None:
            try:
                super().process_request_thread(request, client_address)
            finally:
                self.finished()

        def finished(self) -> None:
            with self.active_lock:
                self.active -= 1
            self.connections.release()

        def handle_error(self, request: Any, client_address: Any) -> None:
            log.limited(contract.error_line("error in a request", sys.exc_info()[1]
                                            or RuntimeError("unknown")))

    return Server()


def run(routes: Routes, *, wrapper_variables: Iterable[str] = (),
        argv: Sequence[str] | None = None, max_body: int | None = None,
        on_stop: Callable[[], None] | None = None) -> NoReturn:
    """Serves `routes` under the contract and ends the process with the
    backend's exit code. `max_body`: the largest request body in bytes,
    `contract.MAX_BODY` by default. `on_stop`: what the service closes on a
    stop (a database, a pool), called in a thread of its own once running
    requests are done or have had a second; it has until half a second
    later, when the processes the backend started get SIGTERM."""
    sys.exit(main(routes, wrapper_variables=wrapper_variables, argv=argv, max_body=max_body,
                  on_stop=on_stop))


def main(routes: Routes, *, wrapper_variables: Iterable[str] = (),
         argv: Sequence[str] | None = None, max_body: int | None = None,
         on_stop: Callable[[], None] | None = None) -> int:
    begun = _process.begin(argv, wrapper_variables)
    if isinstance(begun, int):
        return begun
    from . import admission, contract
    log, run_dir, stopper = begun.log, begun.run, begun.stopper

    gate_box: list[Any] = [None]
    try:
        server = make_server(routes, log, gate_box, stopper.ask, max_body)
    except OSError as e:
        log("cannot listen: %s" % contract.printable(str(e)))
        _process.end_now(run_dir, log, 1)
    port = server.server_address[1]
    token = contract.new_token()
    gate_box[0] = contract.Gate(token, port, contract.allowed_origins(os.environ, log))
    if not contract.announce(run_dir, port, token, log):
        server.server_close()
        _process.end_now(run_dir, log, 1)
    def serve() -> None:
        server.serve_forever(0.1)

    thread = _process.start_thread(serve, "http")
    admission.CHECK.start([sock.getsockname() for sock in server.listeners], log,
                          lambda: stopper.stopping)

    stopper.wait_for_stop()
    start = stopper.at or time.monotonic()
    contract.ignore_stop_signals()
    # Withdrawn first: the port is free only once no file names it.
    run_dir.withdraw()
    log("stopping (%s)" % stopper.reason)
    server.end_streams()
    server.shutdown()
    thread.join()
    server.server_close()
    # Requests still running have the process to themselves for a while,
    # then the stop hook runs beside them; they go on until the deadline,
    # and a kept connection that waits for its next request is closed as
    # the process ends.
    while server.busy and time.monotonic() < start + _process.REQUEST_GRACE:
        time.sleep(0.02)
    if on_stop is not None:
        hook_done = threading.Event()
        stop_hook = on_stop

        def hook() -> None:
            try:
                stop_hook()
            except Exception as e:
                log(contract.error_line("error in the stop hook", e))
            finally:
                hook_done.set()
        _process.start_thread(hook, "stop-hook")
        hook_done.wait(max(0.0, start + _process.TERM_AT - time.monotonic()))
    _process.end(run_dir, log, 0, start, lambda: int(server.busy))
