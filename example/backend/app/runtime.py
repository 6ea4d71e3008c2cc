"""The example backend: a small local API service behind the launcher.

`python -m app.runtime start --mode packaged` listens on 127.0.0.1 on a port
the kernel chooses, announces itself in <QUORVANE_DATA_DIR>/.run/backend.json
as {"pid": ..., "port": ...}, answers GET /health, and stops with exit code 0
on POST /shutdown, SIGTERM or SIGINT. It never outlives the launcher that
started it: the launcher forwards no signals and asks for none on its own
death, so the backend asks the kernel itself.

Standard library only; every line it logs goes to standard output, which the
launcher has put on the sidecar log.
"""
import json
import os
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# Taken as early as the module can: the parent guard compares against it.
# Only a launcher that dies before this line, while the interpreter starts
# up, goes unnoticed.
LAUNCHER_PID = os.getppid()

USAGE = "usage: python -m app.runtime start --mode packaged"
PR_SET_PDEATHSIG = 1  # <linux/prctl.h>
STOP_SIGNALS = {signal.SIGTERM, signal.SIGINT}

_log_lock = threading.Lock()


def start_thread(target, name, *args):
    """Starts a thread that never takes SIGTERM or SIGINT. Python runs
    signal handlers in the main thread only; a stop signal delivered to
    another thread would leave the main thread asleep in its read."""
    old = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    try:
        thread = threading.Thread(target=target, args=args, name=name, daemon=True)
        thread.start()
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old)
    return thread


def log(message):
    """One line, one write: the sidecar log is shared with the launcher, and
    a line must land whole and in order even when stdout is a file."""
    data = ("backend: " + message + "\n").encode("utf-8", "replace")
    with _log_lock:
        try:
            while data:
                data = data[os.write(1, data):]
        except OSError:
            pass  # nowhere to log to; the service itself goes on


def request_parent_death_signal():
    """Asks Linux for SIGTERM when the parent dies; False where there is no
    prctl (another system, or no ctypes)."""
    try:
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        prctl = libc.prctl
    except (ImportError, OSError, AttributeError, TypeError):
        return False
    return prctl(PR_SET_PDEATHSIG, int(signal.SIGTERM), 0, 0, 0) == 0


def watch_parent(wake):
    """The fallback: look at the parent twice a second."""
    def run():
        while os.getppid() == LAUNCHER_PID:
            time.sleep(0.5)
        wake("the launcher has gone")

    start_thread(run, "parent-watch")


def guard_parent(wake):
    """Never outlive the launcher. Returns False when it is already gone."""
    if not request_parent_death_signal():
        log("no parent death signal on this system; watching the parent instead")
        watch_parent(wake)
    # The launcher may have died before the request above took effect; then
    # the kernel has already given this process a new parent.
    return os.getppid() == LAUNCHER_PID


def write_announcement(run_dir, port):
    """backend.json through a temporary file and a rename in the same
    directory, so a reader sees the old file, no file, or the whole new one."""
    os.makedirs(run_dir, exist_ok=True)
    path = os.path.join(run_dir, "backend.json")
    temp = os.path.join(run_dir, ".backend.json.%d.tmp" % os.getpid())
    with open(temp, "w", encoding="utf-8") as f:
        json.dump({"pid": os.getpid(), "port": port}, f)
        f.write("\n")
    os.replace(temp, path)
    return path


def remove_announcement(path):
    """Removes backend.json unless a newer backend has replaced it."""
    try:
        with open(path, encoding="utf-8") as f:
            if json.load(f).get("pid") != os.getpid():
                return
        os.unlink(path)
    except (OSError, ValueError):
        pass


def make_handler(wake):
    class Handler(BaseHTTPRequestHandler):
        server_version = "quorvane-example-backend"
        timeout = 10  # a client that sends nothing does not hold a thread

        def reply(self, body):
            data = (json.dumps(body) + "\n").encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            self.wfile.flush()

        def do_GET(self):
            if self.path == "/health":
                self.reply({"status": "ok", "pid": os.getpid()})
            else:
                self.send_error(404)

        def do_POST(self):
            if self.path == "/shutdown":
                self.reply({"status": "stopping"})
                wake("POST /shutdown")
            else:
                self.send_error(404)

        def log_request(self, code="-", size="-"):
            log("%s %s %s" % (self.command, self.path, getattr(code, "value", code)))

        def log_message(self, format, *args):
            log(format % args)

    return Handler


def serve(data_dir):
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

    if not guard_parent(wake):
        log("the launcher has already gone; not starting")
        return 1

    server = ThreadingHTTPServer(("127.0.0.1", 0), make_handler(wake))
    port = server.server_address[1]
    log("listening on 127.0.0.1:%d (pid %d)" % (port, os.getpid()))
    announcement = write_announcement(os.path.join(data_dir, ".run"), port)
    thread = start_thread(server.serve_forever, "http", 0.1)

    reason = b""
    while not reason.endswith(b"\n"):
        reason += os.read(wake_r, 1)
    log("stopping (%s)" % reason.decode().strip())
    server.shutdown()
    thread.join()
    server.server_close()
    remove_announcement(announcement)
    log("stopped")
    return 0


def main(argv):
    if argv != ["start", "--mode", "packaged"]:
        print(USAGE, file=sys.stderr)
        return 2
    data_dir = os.environ.get("QUORVANE_DATA_DIR", "")
    if not data_dir:
        print("app.runtime: QUORVANE_DATA_DIR is not set", file=sys.stderr)
        return 1
    # A relative data directory means the launcher's working directory, which
    # the backend does not know: it runs in its own.
    if not os.path.isabs(data_dir):
        print("app.runtime: QUORVANE_DATA_DIR must be an absolute path, got %r"
              % data_dir, file=sys.stderr)
        return 1
    return serve(data_dir)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
