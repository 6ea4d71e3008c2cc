"""Both examples as real processes, under a stand-in for the launcher (a
parent with the same environment that waits for its child): the promises
that hold only for the whole process. The launcher's own end-to-end tests
run the same examples under the real launcher."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import textwrap
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(os.path.dirname(HERE), "src")
EXAMPLES = os.environ.get("QUORVANE_EXAMPLES") or os.path.join(
    os.path.dirname(os.path.dirname(HERE)), "example")
STAND_IN = "import subprocess, sys; sys.exit(subprocess.run(sys.argv[1:]).returncode)"


def has_fastapi():
    try:
        import fastapi  # noqa: F401
        import uvicorn  # noqa: F401
    except ImportError:
        return False
    return True


def has_uvicorn():
    try:
        import uvicorn  # noqa: F401
    except ImportError:
        return False
    return True


# The runner's own cases, which need uvicorn but not FastAPI.
needs_uvicorn = pytest.mark.skipif(not has_uvicorn(), reason="no uvicorn for this python3 "
                                                             "(Debian: python3-uvicorn)")


BACKENDS = [
    pytest.param(os.path.join(EXAMPLES, "backend"), id="stdlib"),
    pytest.param(os.path.join(EXAMPLES, "fastapi", "backend"), id="fastapi",
                 marks=pytest.mark.skipif(not has_fastapi(),
                                          reason="no fastapi and uvicorn for this python3 "
                                                 "(Debian: python3-fastapi python3-uvicorn)")),
]


def status_of(port, raw, timeout=10):
    """The status of the reply to `raw`, read until the backend closes the
    connection; 0 when it closed, or fell silent, without one."""
    _, reply = replies_on_one_connection(port, raw, timeout)
    return int(reply[9:12]) if reply.startswith(b"HTTP/1.") else 0


class Backend:
    """The backend in `backend_dir`, started under the stand-in."""

    def __init__(self, backend_dir, tmp_path, extra_env=None):
        self.data = tmp_path / "data"
        self.data.mkdir(exist_ok=True)
        self.log_path = tmp_path / "backend.log"
        env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8", "QUORVANE_ROOT": str(tmp_path),
               "QUORVANE_DATA_DIR": str(self.data),
               "PYTHONPATH": os.pathsep.join([backend_dir, SRC])}
        env.update(extra_env or {})
        self.log_file = open(self.log_path, "wb")
        self.started = time.monotonic()
        self.process = subprocess.Popen(
            [sys.executable, "-c", STAND_IN, sys.executable, "-m", "app.runtime", "start",
             "--mode", "packaged"], cwd=backend_dir, env=env, stdout=self.log_file,
            stderr=subprocess.STDOUT)
        self.announcement = self.data / ".run" / "backend.json"
        self.info = self.wait_ready()
        self.port = self.info["port"]

    def wait_ready(self):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            try:
                return json.loads(self.announcement.read_text())
            except (OSError, ValueError):
                pass
            if self.process.poll() is not None:
                pytest.fail("the backend ended: %s" % self.log())
            time.sleep(0.005)
        pytest.fail("no announcement in time: %s" % self.log())

    def log(self):
        return self.log_path.read_text(errors="replace")

    def request(self, method, path, token=True, headers=(), timeout=10):
        """The status of the reply, or 0 when the connection closed without one."""
        lines = ["%s %s HTTP/1.1" % (method, path), "Host: 127.0.0.1", "Connection: close",
                 "Content-Length: 0"]
        if token:
            lines.append("Authorization: Bearer " + self.info["token"])
        lines.extend(headers)
        return status_of(self.port, ("\r\n".join(lines) + "\r\n\r\n").encode(), timeout)

    def stop(self, sig=signal.SIGTERM):
        os.kill(self.info["pid"], sig)

    def wait(self, limit=30):
        code = self.process.wait(limit)
        self.log_file.close()
        return code

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            try:
                os.kill(self.info["pid"], signal.SIGKILL)
            except (OSError, AttributeError):
                pass
            self.process.wait()
        self.log_file.close()


@pytest.fixture
def backend(tmp_path):
    started = []

    def start(backend_dir, extra_env=None):
        started.append(Backend(backend_dir, tmp_path, extra_env))
        return started[-1]

    yield start
    for b in started:
        b.close()


def backend_lines(text):
    return [line for line in text.splitlines() if line.startswith("backend: ")]


@pytest.mark.parametrize("backend_dir", BACKENDS)
def test_refused_requests_are_logged_at_most_twenty_then_counted(backend, backend_dir):
    b = backend(backend_dir)
    for _ in range(25):
        assert b.request("GET", "/notes", token=False) == 401
    assert b.request("GET", "/notes") == 200
    b.stop()
    assert b.wait() == 0
    said = backend_lines(b.log())
    refused = [line for line in said if line.startswith("backend: refused ")]
    assert len(refused) == 20, said
    assert "backend: 5 more line(s) about requests were not logged" in said, said


SS = shutil.which("ss") or shutil.which("ss", path="/usr/sbin:/sbin")


@pytest.mark.parametrize("backend_dir", BACKENDS)
def test_both_listeners_have_the_longest_accept_queue_the_kernel_allows(backend, backend_dir):
    """A flood from another user fills a short queue, and the application's
    own connections then wait on SYN retries."""
    if SS is None:
        pytest.skip("needs ss (iproute2) to read a listener's backlog")
    b = backend(backend_dir)
    assert b.request("GET", "/notes") == 200  # serving, not only announced
    with open("/proc/sys/net/core/somaxconn") as f:
        somaxconn = int(f.read())
    out = subprocess.run([SS, "-Hltn", "sport = :%d" % b.port], capture_output=True, text=True,
                         check=True).stdout
    # State, Recv-Q, Send-Q (a listener's backlog), the local address
    rows = sorted((fields[3].rsplit(":", 1)[0], int(fields[2]))
                  for fields in map(str.split, out.splitlines()))
    assert rows[0] == ("127.0.0.1", somaxconn)
    assert rows[1:] in ([], [("[::1]", somaxconn)])
    b.stop()
    assert b.wait() == 0


def idle_connection(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    return s


@pytest.mark.parametrize("backend_dir", BACKENDS)
def test_past_the_connection_bound_no_200_until_one_closes(backend, backend_dir):
    from quorvane_backend_sidecar import contract
    b = backend(backend_dir)
    held = []
    try:
        # Connections that send nothing, up to the bound.
        for _ in range(contract.MAX_CONNECTIONS):
            held.append(idle_connection(b.port))
        time.sleep(0.3)  # accepted by the server, not only by the kernel
        assert b.request("GET", "/notes", timeout=5) != 200
        held.pop().close()
        deadline = time.monotonic() + 10
        status = 0
        while status != 200 and time.monotonic() < deadline:
            time.sleep(0.05)
            status = b.request("GET", "/notes", timeout=5)
        assert status == 200
    finally:
        for s in held:
            s.close()
    b.stop()
    assert b.wait() == 0


@pytest.mark.parametrize("backend_dir", BACKENDS)
def test_the_announcement_is_withdrawn_before_the_listener_closes(backend, backend_dir):
    b = backend(backend_dir)
    slow = socket.create_connection(("127.0.0.1", b.port), timeout=30)
    slow.sendall(("GET /work?seconds=30 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  "Authorization: Bearer %s\r\n\r\n" % b.info["token"]).encode())
    assert b.request("GET", "/notes") == 200
    b.stop()
    refused_seen = False
    while b.process.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", b.port), timeout=1).close()
        except ConnectionRefusedError:
            refused_seen = True
            assert not b.announcement.exists(), "the port is closed, backend.json still names it"
        except OSError:
            pass  # the backlog of a listener that no longer accepts is full
        time.sleep(0.002)
    slow.close()
    assert b.wait() == 0
    assert refused_seen or not b.announcement.exists()
    assert backend_lines(b.log())[-1] == "backend: stopped; 1 request(s) cut off"


LIFESPAN_APP = textwrap.dedent('''
    import asyncio, json, os, time
    from contextlib import asynccontextmanager
    from fastapi import FastAPI

    MARKS = os.environ["MARKS"]

    def mark(name):
        with open(os.path.join(MARKS, name), "w") as f:
            json.dump({"at": time.time(), "announced": os.path.exists(
                os.path.join(os.environ["QUORVANE_DATA_DIR"], ".run", "backend.json"))}, f)

    @asynccontextmanager
    async def lifespan(app):
        await asyncio.sleep(0.5)
        mark("started")
        yield
        mark("stopped")

    app = FastAPI()
    app.router.lifespan_context = lifespan

    @app.get("/work")
    async def work():
        await asyncio.sleep(60)
''')


@pytest.mark.skipif(not has_fastapi(), reason="no fastapi and uvicorn for this python3 "
                                              "(Debian: python3-fastapi python3-uvicorn)")
def test_lifespan_starts_before_the_announcement_and_stops_within_the_deadline(backend, tmp_path):
    app_dir = tmp_path / "backend"
    (app_dir / "app").mkdir(parents=True)
    (app_dir / "app" / "__init__.py").write_text("")
    (app_dir / "app" / "service.py").write_text(LIFESPAN_APP)
    (app_dir / "app" / "runtime.py").write_text(
        "from quorvane_backend_sidecar import runner\nrunner.run('app.service:app')\n")
    marks = tmp_path / "marks"
    marks.mkdir()
    b = backend(str(app_dir), {"MARKS": str(marks)})
    started = json.loads((marks / "started").read_text())
    assert started["announced"] is False
    # A request that would run for a minute holds neither the lifespan
    # shutdown nor the end.
    slow = socket.create_connection(("127.0.0.1", b.port), timeout=30)
    slow.sendall(("GET /work HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n\r\n"
                  % b.info["token"]).encode())
    time.sleep(0.2)
    asked = time.time()
    b.stop()
    assert b.wait() == 0
    ended = time.time()
    assert slow.recv(100) == b"", "a cut-off request gets no reply"
    slow.close()
    stopped = json.loads((marks / "stopped").read_text())
    assert stopped["announced"] is False
    assert stopped["at"] - asked < 2.0
    assert ended - asked < 2.5
    assert backend_lines(b.log())[-1] == "backend: stopped; 1 request(s) cut off"


def replies_on_one_connection(port, raw, wait=1.5):
    """How many replies the backend sends on one connection to `raw`, read
    until it closes or `wait` seconds pass without a byte."""
    with socket.create_connection(("127.0.0.1", port), timeout=wait) as s:
        s.sendall(raw)
        data = b""
        try:
            while chunk := s.recv(65536):
                data += chunk
        except (socket.timeout, ConnectionResetError):
            pass
    return data.count(b"HTTP/1.1 "), data


# A body the server does not take whole must not be read as the next request
# on the same connection: its bytes are the client's, not a request of its.
SMUGGLED = b"GET /notes HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n\r\n"
BODIES = {
    "chunked": lambda inner: (
        b"POST /notes HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %%s\r\n"
        b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
        b"%x\r\n%s\r\n0\r\n\r\n" % (len(inner), inner)),
    "two lengths": lambda inner: (
        b"POST /notes HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %%s\r\n"
        b"Content-Length: 3\r\nContent-Length: %d\r\n\r\n{}\n%s" % (len(inner) + 3, inner)),
    "body of a contract endpoint": lambda inner: (
        b"GET /health?nonce=%s HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        b"Content-Length: %d\r\n\r\n%s" % (b"n" * 32, len(inner), inner)),
    "body of a method the route does not take": lambda inner: (
        b"PATCH /notes/1 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %%s\r\n"
        b"Content-Type: application/json\r\n"
        b"Content-Length: %d\r\n\r\n%s" % (len(inner), inner)),
    "body of an unknown route": lambda inner: (
        b"POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %%s\r\n"
        b"Content-Length: %d\r\n\r\n%s" % (len(inner), inner)),
}


@pytest.mark.parametrize("backend_dir", BACKENDS)
def test_a_body_is_never_taken_for_a_request(backend, backend_dir):
    b = backend(backend_dir)
    token = b.info["token"].encode()
    inner = SMUGGLED % token
    for name, make in BODIES.items():
        raw = make(inner)
        if b"%s" in raw.split(b"\r\n\r\n", 1)[0]:
            raw = raw.replace(b"%s", token, 1)
        count, data = replies_on_one_connection(b.port, raw)
        assert count == 1, (name, data)
    b.stop()
    assert b.wait() == 0


@pytest.mark.parametrize("backend_dir", BACKENDS)
def test_a_kept_connection_between_requests_does_not_hold_the_stop(backend, backend_dir):
    b = backend(backend_dir)
    with socket.create_connection(("127.0.0.1", b.port), timeout=10) as kept:
        kept.sendall(b"GET /notes HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n\r\n"
                     % b.info["token"].encode())
        assert kept.recv(65536).startswith(b"HTTP/1.1 200")
        # The application keeps it for its next call; nothing is running,
        # so nothing is cut off (nor waited for until the deadline).
        b.stop()
        assert b.wait() == 0
    said = backend_lines(b.log())
    assert said[-1] == "backend: stopped", said


def run_to_end(tmp_path, service, call=None):
    """The runner serving `service` (the text of app/service.py, `app` in
    it) under the stand-in: when it announces itself, `call(port, token)`
    runs and SIGTERM stops it. (exit code, backend lines, announced)."""
    app_dir = tmp_path / "backend"
    (app_dir / "app").mkdir(parents=True)
    (app_dir / "app" / "__init__.py").write_text("")
    (app_dir / "app" / "service.py").write_text(textwrap.dedent(service))
    (app_dir / "app" / "runtime.py").write_text(
        "from quorvane_backend_sidecar import runner\nrunner.run('app.service:app')\n")
    data = tmp_path / "data"
    data.mkdir()
    env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8", "QUORVANE_ROOT": str(tmp_path),
           "QUORVANE_DATA_DIR": str(data), "PYTHONPATH": os.pathsep.join([str(app_dir), SRC])}
    process = subprocess.Popen(
        [sys.executable, "-c", STAND_IN, sys.executable, "-m", "app.runtime", "start", "--mode",
         "packaged"], cwd=app_dir, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    announcement = data / ".run" / "backend.json"
    announced = False
    try:
        deadline = time.monotonic() + 60
        while process.poll() is None and time.monotonic() < deadline:
            try:
                info = json.loads(announcement.read_text())
            except (OSError, ValueError):
                time.sleep(0.005)
                continue
            announced = True
            if call is not None:
                call(info["port"], info["token"])
            os.kill(info["pid"], signal.SIGTERM)
            break
        out, _ = process.communicate(timeout=30)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    return process.returncode, backend_lines(out.decode(errors="replace")), announced


def get_status(port, token):
    return status_of(port, b"GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                           b"Authorization: Bearer %s\r\n\r\n" % token.encode())


# An application's lifespan as the ASGI protocol has it, and what the
# runner makes of it: served (announced, exit 0 on SIGTERM) or failed (one
# line, exit 1, nothing announced). The failure line names the exception's
# type, message and place, never a traceback.
PLAIN_HTTP = '''
    async def http(scope, receive, send):
        await send({"type": "http.response.start", "status": 200, "headers": []})
        await send({"type": "http.response.body", "body": b"ok"})
'''
LIFESPAN_CASES = {
    "raises before any message: served without lifespan": (PLAIN_HTTP + '''
    async def app(scope, receive, send):
        if scope["type"] == "lifespan":
            raise ValueError("http only")
        await http(scope, receive, send)
    ''', 0, r"lifespan unsupported, serving without it: ValueError: http only at "
            r"\S+service\.py:\d+ in app"),
    "sends startup.failed": ('''
    async def app(scope, receive, send):
        await receive()
        await send({"type": "lifespan.startup.failed", "message": "no\\ndatabase"})
    ''', 1, r"lifespan startup failed: no\\x0adatabase"),
    "sends startup.failed, then raises": ('''
    async def app(scope, receive, send):
        await receive()
        await send({"type": "lifespan.startup.failed", "message": "Traceback ..."})
        raise OSError("disk gone")
    ''', 1, r"lifespan startup failed: OSError: disk gone at \S+service\.py:\d+ in app"),
    "sends startup.complete, then raises": ('''
    async def app(scope, receive, send):
        await receive()
        await send({"type": "lifespan.startup.complete"})
        raise KeyError("config")
    ''', 1, r"lifespan startup failed: KeyError: 'config' at \S+service\.py:\d+ in app"),
}


@needs_uvicorn
@pytest.mark.parametrize("service, code, line", LIFESPAN_CASES.values(),
                         ids=LIFESPAN_CASES.keys())
def test_a_lifespan_that_raises_or_fails_gives_one_line(tmp_path, service, code, line):
    import re
    statuses = []
    exit_code, said, announced = run_to_end(
        tmp_path, service, lambda port, token: statuses.append(get_status(port, token)))
    assert (exit_code, announced) == (code, code == 0), said
    assert re.fullmatch("backend: " + line, said[0]), said
    if code == 0:
        assert statuses == [200]
        assert said[1:] == ["backend: listening on %s" % said[1].split(" on ", 1)[1],
                            "backend: stopping (SIGTERM)", "backend: stopped"], said
    else:
        assert said == said[:1], said


@pytest.mark.skipif(not has_fastapi(), reason="no fastapi and uvicorn for this python3 "
                                              "(Debian: python3-fastapi python3-uvicorn)")
def test_a_fastapi_lifespan_that_cannot_open_its_database_gives_one_line(tmp_path):
    exit_code, said, announced = run_to_end(tmp_path, '''
        import sqlite3
        from contextlib import asynccontextmanager
        from fastapi import FastAPI

        @asynccontextmanager
        async def lifespan(app):
            app.state.db = sqlite3.connect("/nonexistent/dir/notes.db")
            yield

        app = FastAPI()
        app.router.lifespan_context = lifespan
    ''')
    assert (exit_code, announced) == (1, False), said
    assert len(said) == 1, said
    import re
    assert re.fullmatch(r"backend: lifespan startup failed: OperationalError: unable to open "
                        r"database file at \S+service\.py:\d+ in lifespan", said[0]), said


@pytest.mark.parametrize("backend_dir", BACKENDS)
def test_allowed_origins_are_said_at_start_and_taken_as_a_browser_sends_them(backend, backend_dir):
    b = backend(backend_dir, {"QUORVANE_ALLOWED_ORIGINS": "HTTP://App.Example:80/, * "
                                                          "http://app.example/notes"})
    assert b.request("GET", "/notes", headers=["Origin: http://app.example"]) == 200
    assert b.request("GET", "/notes", headers=["Origin: http://other.example"]) == 403
    b.stop()
    assert b.wait() == 0
    said = backend_lines(b.log())
    assert said[:2] == [
        'backend: ignoring "*" in QUORVANE_ALLOWED_ORIGINS: a wildcard would let every web page '
        'call the API',
        'backend: ignoring "http://app.example/notes" in QUORVANE_ALLOWED_ORIGINS: an origin '
        'has no path'], said
    assert said[2].startswith("backend: listening on "), said
    assert "backend: refused GET /notes 403 (Origin http://other.example not allowed)" in said


def post_notes(port, token, length, send_body=True):
    """POST /notes with a JSON body of exactly `length` bytes, or with its
    headers alone: the reply's status, 0 for none."""
    prefix, suffix = b'{"text": "', b'"}'
    body = prefix + b"a" * (length - len(prefix) - len(suffix)) + suffix
    head = (b"POST /notes HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
            b"Authorization: Bearer %s\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n" % (token.encode(), length))
    return status_of(port, head + (body if send_body else b""), 30)


@pytest.mark.parametrize("backend_dir", BACKENDS)
def test_both_servers_take_a_body_up_to_the_same_limit(backend, backend_dir):
    from quorvane_backend_sidecar import contract
    b = backend(backend_dir)
    token = b.info["token"]
    assert post_notes(b.port, token, contract.MAX_BODY) == 201
    # Refused on its headers: nothing of the body has to come.
    assert post_notes(b.port, token, contract.MAX_BODY + 1, send_body=False) == 413
    assert post_notes(b.port, token, 64 << 20, send_body=False) == 413
    b.stop()
    assert b.wait() == 0
    refused = [line for line in backend_lines(b.log()) if "refused" in line]
    assert refused == ["backend: refused POST /notes 413 (body over %d bytes)"
                       % contract.MAX_BODY] * 2, refused


@needs_uvicorn
def test_an_exception_mid_reply_under_the_runner_is_one_line(tmp_path):
    # uvicorn's own line for the cut-off reply is not written.
    exit_code, said, _ = run_to_end(tmp_path, '''
        async def app(scope, receive, send):
            if scope["type"] != "http":
                return
            await send({"type": "http.response.start", "status": 200, "headers": []})
            await send({"type": "http.response.body", "body": b"[1,", "more_body": True})
            raise KeyError("note 7")
    ''', lambda port, token: get_status(port, token))
    assert exit_code == 0
    errors = [line for line in said if "listening" not in line and "stop" not in line]
    assert len(errors) == 1, said
    assert errors[0].startswith("backend: error in GET /x 200 (reply cut off): KeyError: ")


def gone_or_zombie(pid, within=5.0):
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/stat" % pid) as f:
                if f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X"):
                    return True
        except FileNotFoundError:
            return True
        time.sleep(0.02)
    return False


# An application whose import starts a thread the interpreter's exit would
# wait for, and a program of its own; then the start fails.
STARTS_THEN_FAILS = '''
    import subprocess, sys, threading, time
    threading.Thread(target=time.sleep, args=(20,)).start()
    child = subprocess.Popen(["sleep", "60"])
    with open(%r, "w") as f:
        f.write(str(child.pid))
    %s
    async def app(scope, receive, send):
        pass
'''


@pytest.mark.parametrize("failure, line", [
    ('sys.modules["uvicorn"] = None', "backend: cannot start uvicorn: ModuleNotFoundError: "),
    ("raise SystemExit(3)", "backend: cannot load the application: SystemExit: 3 at "),
], ids=["uvicorn cannot start", "the import exits"])
def test_a_start_that_fails_once_the_application_runs_ends_what_it_started(
        tmp_path, failure, line):
    pid_file = tmp_path / "child"
    begun = time.monotonic()
    exit_code, said, announced = run_to_end(
        tmp_path, STARTS_THEN_FAILS % (str(pid_file), failure))
    pid = int(pid_file.read_text())
    try:
        assert (exit_code, announced) == (1, False), said
        assert len(said) == 1 and said[0].startswith(line), said
        assert gone_or_zombie(pid), "the application's program outlived the backend"
        assert time.monotonic() - begun < 15, "the exit waited for the application's thread"
    finally:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


# A program started once the stop has begun writes the state of its stop
# signals: neither may be ignored (an ignored one survives exec) nor
# blocked (a mask does too), or the stop cannot end it with SIGTERM.
STARTED_DURING_THE_STOP = '''
    import atexit, subprocess

    def record(name):
        with open(%r + name, "w") as f:
            subprocess.run(["grep", "^Sig", "/proc/self/status"], stdout=f)

    atexit.register(record, "exit-handler")

    async def app(scope, receive, send):
        if scope["type"] == "lifespan":
            while (await receive())["type"] != "lifespan.shutdown":
                await send({"type": "lifespan.startup.complete"})
            record("lifespan-shutdown")
            await send({"type": "lifespan.shutdown.complete"})
'''


@needs_uvicorn
def test_a_program_started_during_the_stop_can_be_stopped_with_sigterm(tmp_path):
    prefix = str(tmp_path / "signals-")
    exit_code, said, announced = run_to_end(tmp_path, STARTED_DURING_THE_STOP % prefix)
    assert (exit_code, announced) == (0, True), said
    stop_signals = (1 << (signal.SIGTERM - 1)) | (1 << (signal.SIGINT - 1))
    for where in ("lifespan-shutdown", "exit-handler"):
        fields = dict(line.split(":\t") for line in open(prefix + where).read().splitlines())
        for field in ("SigIgn", "SigBlk"):
            assert int(fields[field], 16) & stop_signals == 0, (where, field, fields)
