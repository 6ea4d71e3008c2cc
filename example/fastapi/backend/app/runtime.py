"""The example backend written with FastAPI and uvicorn, as most backends are.

The same service and the same promises as the standard-library example
(example/backend/app/runtime.py), with the same two modules beside it,
copied unchanged: launcher_guard.py and backend_contract.py. What uvicorn
needs on top:

- It replaces the SIGTERM and SIGINT handlers while it serves: 0.17.6 makes
  a second SIGINT a forced exit, and newer versions re-raise a caught signal
  once stopped, so the process would end by that signal and the launcher
  would report exit code 1. Here the server's own signal handling is
  switched off, and this module's handlers drive `should_exit`.
- It waits for running requests without a limit (0.17.6): the stop here is
  bounded by the backend's own deadline, after which uvicorn is told to
  force its exit, and what is still running is cancelled.
- http="h11" and loop="asyncio" are pinned: "auto" would pick httptools or
  uvloop where a venv with the system's packages sees them, and behave
  differently.
- It listens on a socket made here, on a port the kernel chose, so that the
  port is known, and announced, before the server serves.
- Its log lines go through the same bounded, escaped log; no tracebacks.
"""
import os
import signal
import sys

from app import launcher_guard

USAGE = "usage: python -m app.runtime start --mode packaged"
STOP_SIGNALS = (signal.SIGTERM, signal.SIGINT)


def gated(app, gate, log, contract, cut_off):
    """The ASGI application behind the request checks: the token, Host and
    Origin, before any route; the CORS headers of an allowed origin on the
    reply; one log line for each refused request, none for the others.
    Requests cancelled at the stop deadline are counted in cut_off[0]."""
    import asyncio
    import json

    async def asgi(scope, receive, send):
        if scope["type"] != "http":
            return await app(scope, receive, send)
        headers = {}
        for name, value in scope["headers"]:
            headers.setdefault(name.lower(), value)
        method = scope["method"]
        path = scope.get("raw_path") or scope["path"]
        status, extra, reason = gate.check(
            method, headers.get(b"host"), headers.get(b"origin"), headers.get(b"authorization"),
            headers.get(b"access-control-request-method"))
        extra = [(k.lower().encode("latin-1"), v.encode("latin-1")) for k, v in extra]
        if status is not None:
            body = b"" if status == 204 else json.dumps({"error": reason}).encode() + b"\n"
            await send({"type": "http.response.start", "status": status,
                        "headers": extra + [(b"content-type", b"application/json"),
                                            (b"content-length", b"%d" % len(body))]})
            await send({"type": "http.response.body", "body": body})
            if status >= 400:
                log.limited("refused " + contract.request_line(method, path, status, reason))
            return

        sent = [None]

        async def send_with_cors(message):
            if message["type"] == "http.response.start":
                sent[0] = message["status"]
                message = dict(message, headers=list(message.get("headers", [])) + extra)
            await send(message)

        try:
            await app(scope, receive, send_with_cors)
        except asyncio.CancelledError:
            cut_off[0] += 1
            raise
        if sent[0] is not None and sent[0] >= 400:
            log.limited("refused " + contract.request_line(method, path, sent[0]))

    return asgi


def make_app(gate, stop):
    import asyncio

    from fastapi import FastAPI, Request
    from fastapi.responses import JSONResponse

    app = FastAPI(openapi_url=None, docs_url=None, redoc_url=None)

    # Routes are coroutines: a thread of the worker pool could not be cut
    # off at the stop deadline.
    @app.get("/health")
    async def health(request: Request):
        body = {"status": "ok", "pid": os.getpid()}
        if "nonce" in request.query_params:
            proof = gate.proof(request.query_params["nonce"])
            if proof is None:
                return JSONResponse({"error": "bad nonce"}, status_code=400)
            body["proof"] = proof
        return body

    @app.post("/shutdown")
    async def shutdown():
        stop("POST /shutdown")
        return {"status": "stopping"}

    @app.get("/work")
    async def work(request: Request):
        try:
            seconds = min(float(request.query_params.get("seconds", "1")), 60.0)
        except ValueError:
            return JSONResponse({"error": "bad seconds"}, status_code=400)
        await asyncio.sleep(seconds)
        return {"status": "done"}

    return app


def route_uvicorn_log(log, contract):
    """uvicorn's warnings and errors (a request that does not parse, an
    exception in a route) as one bounded, escaped line each, without the
    traceback; its information lines not at all."""
    import asyncio
    import logging

    class Handler(logging.Handler):
        def emit(self, record):
            if record.exc_info and isinstance(record.exc_info[1], asyncio.CancelledError):
                return  # a request cut off at the stop deadline
            text = record.getMessage().strip()
            if record.exc_info and record.exc_info[1] is not None:
                e = record.exc_info[1]
                text += " (%s: %s)" % (type(e).__name__, e)
            log.limited("uvicorn: " + contract.printable(text))

    logger = logging.getLogger("uvicorn")
    logger.handlers[:] = [Handler(logging.WARNING)]
    logger.setLevel(logging.WARNING)
    logger.propagate = False


async def serve(run, log, contract, early_stop):
    import asyncio
    import inspect
    import socket

    import uvicorn

    class Server(uvicorn.Server):
        # Signals are this module's: neither uvicorn 0.17's handlers (a
        # second SIGINT forces the exit) nor newer versions' capture (which
        # re-raises the signal once stopped) may take them over.
        def install_signal_handlers(self):
            pass

        def capture_signals(self):
            import contextlib
            return contextlib.nullcontext()

    loop = asyncio.get_running_loop()
    server = None
    stopping = []

    def stop(reason):
        # Only the first reason counts; a repeated signal changes nothing.
        if stopping:
            return
        stopping.append(loop.time())
        contract.ignore_stop_signals()
        log("stopping (%s)" % reason)
        if server is not None:
            server.should_exit = True

    for sig in STOP_SIGNALS:
        loop.add_signal_handler(sig, stop, sig.name)
    if early_stop:
        stop(early_stop[0])  # a signal that came while the framework loaded
    if stopping:
        log("stopped")
        return 0

    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    sock.listen(128)
    port = sock.getsockname()[1]
    token = contract.new_token()
    gate = contract.Gate(token, port, contract.allowed_origins(os.environ))

    options = dict(http="h11", loop="asyncio", lifespan="off", ws="none", log_config=None,
                   access_log=False, proxy_headers=False, server_header=False,
                   limit_concurrency=contract.MAX_CONNECTIONS, timeout_keep_alive=5)
    # Where uvicorn can bound its own wait for running requests, let it.
    if "timeout_graceful_shutdown" in inspect.signature(uvicorn.Config).parameters:
        options["timeout_graceful_shutdown"] = contract.STOP_DEADLINE - 0.5
    route_uvicorn_log(log, contract)
    cut_off = [0]
    app = gated(make_app(gate, stop), gate, log, contract, cut_off)
    server = Server(uvicorn.Config(app, **options))
    if stopping:
        sock.close()
        log("stopped")
        return 0

    if not contract.announce(run, port, token, log):
        sock.close()
        return 1

    serving = loop.create_task(server.serve(sockets=[sock]))
    while not serving.done() and not stopping:
        await asyncio.wait({serving}, timeout=0.1)
    if stopping:
        # The deadline is the backend's own: uvicorn 0.17 would wait for
        # running requests for ever, and only force_exit cuts that short.
        deadline = stopping[0] + contract.STOP_DEADLINE
        await asyncio.wait({serving}, timeout=max(0.0, deadline - 0.5 - loop.time()))
        server.force_exit = True
        await asyncio.wait({serving}, timeout=max(0.0, deadline - loop.time()))
    # What still runs now is cut off: cancelled, its connection closed.
    left = [t for t in getattr(server.server_state, "tasks", ()) if not t.done()]
    if not serving.done():
        left.append(serving)
    for task in left:
        task.cancel()
    for connection in list(server.server_state.connections):
        transport = getattr(connection, "transport", None)
        if transport is not None:
            transport.abort()
    if left:
        await asyncio.wait(left, timeout=0.5)
    run.withdraw()
    log(contract.stopped_line(cut_off[0]))
    return 0


def main(argv):
    if argv != ["start", "--mode", "packaged"]:
        print(USAGE, file=sys.stderr)
        return 2
    # First, before the framework's import: see launcher_guard.
    launcher_guard.guard()
    from app import backend_contract as contract
    data_dir = contract.data_directory(os.environ)
    if data_dir is None:
        return 1

    # Loading FastAPI takes a while; a stop asked for meanwhile is kept and
    # honoured once the loop runs, with exit code 0.
    early_stop = []
    for sig in STOP_SIGNALS:
        signal.signal(sig, lambda signum, frame: early_stop.append(signal.Signals(signum).name))

    log = contract.Log()
    run, failed = contract.claim(data_dir, log)
    if run is None:
        return failed

    import asyncio
    code = asyncio.run(serve(run, log, contract, early_stop))
    # The loop put the default actions back as it closed.
    contract.ignore_stop_signals()
    return code


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
