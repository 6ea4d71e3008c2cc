"""The example backend: a small local API service behind the launcher.

`python -m app.runtime start --mode packaged`:

- never outlives the launcher that started it (app/launcher_guard.py, the
  first thing it runs);
- holds <QUORVANE_DATA_DIR>/.run/backend.lock for its whole life, so a second
  backend for the same data directory exits with code 3;
- listens on 127.0.0.1 on a port the kernel chooses and announces itself in
  .run/backend.json as {"pid", "port", "token"} (mode 0600);
- answers only requests with "Authorization: Bearer <token>", a Host of
  127.0.0.1 or localhost and no Origin but the application's own
  (app/backend_contract.py): GET /health (with ?nonce=N, also a proof that
  it knows the token), POST /shutdown, and GET /work?seconds=N, which
  stands for a request that takes a while;
- stops with exit code 0 on POST /shutdown, SIGTERM, SIGINT or its parent's
  death, within 2 seconds whatever its clients do.

Standard library only; every line it logs goes to standard output, which the
launcher has put on the sidecar log.
"""
import os
import signal
import sys

from app import launcher_guard

USAGE = "usage: python -m app.runtime start --mode packaged"
STOP_SIGNALS = {signal.SIGTERM, signal.SIGINT}


def start_thread(target, name, *args):
    """Starts a thread that never takes SIGTERM or SIGINT. Python runs
    signal handlers in the main thread only; a stop signal delivered to
    another thread would leave the main thread asleep in its read. Threads
    started from this one inherit the mask."""
    import threading
    old = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    try:
        thread = threading.Thread(target=target, args=args, name=name, daemon=True)
        thread.start()
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old)
    return thread


def make_server(log, gate_box, wake):
    import json
    import threading
    import urllib.parse
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

    from app import backend_contract as contract

    class Handler(BaseHTTPRequestHandler):
        server_version = "quorvane-example-backend"
        timeout = 10  # a client that sends nothing does not hold a thread for long
        # A request line that does not parse still gets a status line.
        default_request_version = "HTTP/1.0"

        def reply(self, status, body=None, headers=()):
            data = b"" if body is None else (json.dumps(body) + "\n").encode()
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            if body is not None:
                self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            self.wfile.flush()

        def admitted(self):
            """The gate's answer: the CORS headers to add, or None when the
            request has been answered already."""
            h = self.headers
            status, headers, reason = gate_box[0].check(
                self.command, h.get("Host"), h.get("Origin"), h.get("Authorization"),
                h.get("Access-Control-Request-Method"))
            if status is None:
                return headers
            self.refused_reason = reason
            self.reply(status, None if status == 204 else {"error": reason}, headers)
            return None

        def route(self):
            cors = self.admitted()
            if cors is None:
                return
            url = urllib.parse.urlsplit(self.path)
            query = urllib.parse.parse_qs(url.query)
            if (self.command, url.path) == ("GET", "/health"):
                body = {"status": "ok", "pid": os.getpid()}
                if "nonce" in query:
                    proof = gate_box[0].proof(query["nonce"][0])
                    if proof is None:
                        return self.reply(400, {"error": "bad nonce"}, cors)
                    body["proof"] = proof
                self.reply(200, body, cors)
            elif (self.command, url.path) == ("POST", "/shutdown"):
                self.reply(200, {"status": "stopping"}, cors)
                wake("POST /shutdown")
            elif (self.command, url.path) == ("GET", "/work"):
                try:
                    seconds = min(float(query.get("seconds", ["1"])[0]), 60.0)
                except ValueError:
                    return self.reply(400, {"error": "bad seconds"}, cors)
                threading.Event().wait(seconds)
                self.reply(200, {"status": "done"}, cors)
            else:
                self.reply(404, {"error": "not found"}, cors)

        do_GET = do_POST = do_OPTIONS = do_PUT = do_DELETE = do_PATCH = route

        def log_request(self, code="-", size="-"):
            code = getattr(code, "value", code)
            path = getattr(self, "path", None)
            if path is None:  # the request line did not parse
                log.limited("refused a malformed request: %s (%s)" % (
                    code, contract.printable(getattr(self, "raw_requestline", b"").rstrip(b"\r\n"))))
            elif isinstance(code, int) and code >= 400:
                log.limited("refused " + contract.request_line(
                    self.command, path, code, getattr(self, "refused_reason", None)))

        def log_message(self, format, *args):
            pass  # refused requests are logged once, above; nothing else is

    class Server(ThreadingHTTPServer):
        # Daemon threads, which server_close() does not wait for: the stop
        # waits for running requests only until its deadline.
        daemon_threads = True

        def __init__(self, *args):
            self.connections = threading.BoundedSemaphore(contract.MAX_CONNECTIONS)
            self.active = 0
            self.active_lock = threading.Lock()
            super().__init__(*args)

        def process_request(self, request, client_address):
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

        def process_request_thread(self, request, client_address):
            try:
                super().process_request_thread(request, client_address)
            finally:
                self.finished()

        def finished(self):
            with self.active_lock:
                self.active -= 1
            self.connections.release()

        def handle_error(self, request, client_address):
            import traceback
            log.limited("error in a request: %s" % contract.printable(
                traceback.format_exc().strip().splitlines()[-1]))

    return Server(("127.0.0.1", 0), Handler)


def serve(data_dir, log):
    import time

    from app import backend_contract as contract

    # Every reason to stop becomes one line on this pipe; the main thread
    # waits on it. Signal handlers only write to it, which is safe at any
    # point, and the server is shut down from outside its own thread.
    wake_r, wake_w = os.pipe()

    def wake(reason):
        os.write(wake_w, reason.encode() + b"\n")

    def on_signal(signum, frame):
        # Only the first reason counts; a repeated signal must not cut the
        # stop short. The parent death signal, for one, comes again for
        # every thread of a multi-threaded parent as each of them dies.
        wake(signal.Signals(signum).name)

    for signum in STOP_SIGNALS:
        signal.signal(signum, on_signal)

    run, failed = contract.claim(data_dir, log)
    if run is None:
        return failed

    gate_box = [None]
    server = make_server(log, gate_box, wake)
    port = server.server_address[1]
    token = contract.new_token()
    gate_box[0] = contract.Gate(token, port, contract.allowed_origins(os.environ))
    if not contract.announce(run, port, token, log):
        server.server_close()
        return 1
    thread = start_thread(server.serve_forever, "http", 0.1)

    reason = b""
    while not reason.endswith(b"\n"):
        reason += os.read(wake_r, 1)
    deadline = time.monotonic() + contract.STOP_DEADLINE
    contract.ignore_stop_signals()
    log("stopping (%s)" % reason.decode().strip())
    server.shutdown()
    thread.join()
    server.server_close()
    # Requests still running get until the deadline; then their
    # connections close as the process ends.
    while server.active and time.monotonic() < deadline:
        time.sleep(0.05)
    run.withdraw()
    log(contract.stopped_line(server.active))
    return 0


def main(argv):
    if argv != ["start", "--mode", "packaged"]:
        print(USAGE, file=sys.stderr)
        return 2
    # First, before anything that takes time: see launcher_guard.
    launcher_guard.guard()
    from app import backend_contract as contract
    data_dir = contract.data_directory(os.environ)
    return 1 if data_dir is None else serve(data_dir, contract.Log())


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
