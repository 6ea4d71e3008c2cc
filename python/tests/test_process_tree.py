"""The backend as a process tree: whatever its routes start (threads, pool
workers, shells and their orphans, daemons) ends with it, and a stop is
seen whichever thread the kernel hands the signal to. Backends here run
under the stand-in for the launcher of test_processes; the table under the
real launcher is test_launcher_tree."""

import ctypes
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

from test_processes import SRC, STAND_IN, backend_lines, has_fastapi

# One application for both servers: GET /start/<kind> starts <kind> in a
# thread that has ended by the time the reply is sent, and answers the
# pids it started.
SERVICE = textwrap.dedent('''
    import atexit, glob, multiprocessing, os, signal, subprocess, threading, time
    from concurrent.futures import ProcessPoolExecutor

    KEPT = []

    def sleeper(seconds):
        open(os.path.join(os.environ["MARKS"], "task-%d" % os.getpid()), "w").close()
        time.sleep(seconds)
        return seconds

    def until_busy(started):
        # A pool hands its tasks out from a thread of its own, after the
        # route has answered; a worker still waiting for one ends at EOF
        # when the backend dies. The route answers once every worker runs.
        deadline = time.monotonic() + 60
        while len(glob.glob(os.path.join(os.environ["MARKS"], "task-*"))) < started:
            if time.monotonic() > deadline:
                raise RuntimeError("the pool's workers never started their tasks")
            time.sleep(0.01)

    def busy_so_far():
        return len(glob.glob(os.path.join(os.environ["MARKS"], "task-*")))

    def pool(method, workers=2):
        before = busy_so_far()
        p = multiprocessing.get_context(method).Pool(workers)
        p.map_async(sleeper, [300] * workers)
        KEPT.append(p)
        until_busy(before + workers)

    def signal_from_a_thread():
        # An application's thread that does not block the stop signals,
        # as threads started by a library usually do not.
        def run():
            signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM})
            signal.pthread_kill(threading.get_ident(), signal.SIGTERM)
            time.sleep(120)
        threading.Thread(target=run, daemon=True).start()

    def thread_that_waits():
        # The same thread, for a signal from outside: it says which thread
        # it is once it leaves the stop signals unblocked.
        def run():
            signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM})
            path = os.path.join(os.environ["MARKS"], "tid")
            with open(path + ".new", "w") as f:
                f.write(str(threading.get_native_id()))
            os.rename(path + ".new", path)
            time.sleep(120)
        threading.Thread(target=run, daemon=True).start()

    def other_user():
        # A child that has become another user: the backend may not
        # signal it unless it holds CAP_KILL.
        KEPT.append(subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534",
                                      "--clear-groups", "sleep", "300"]))

    def hang():
        open(os.path.join(os.environ["MARKS"], "hanging"), "w").close()
        time.sleep(300)

    def executor():
        before = busy_so_far()
        ex = ProcessPoolExecutor(2)
        for _ in range(2):
            ex.submit(sleeper, 300)
        KEPT.append(ex)
        until_busy(before + 2)

    def shell():
        KEPT.append(subprocess.Popen(["sh", "-c", "sleep 300 & sleep 301"]))

    def daemon():
        # Double fork and a new session: the daemon is nobody's child.
        subprocess.run(["sh", "-c", "setsid sleep 302 </dev/null >/dev/null 2>&1 &"], check=True)

    def blocking_exit_handler():
        atexit.register(time.sleep, 60)

    def chromium():
        KEPT.append(subprocess.Popen(
            ["chromium", "--headless", "--no-sandbox", "--disable-gpu",
             "--user-data-dir=" + os.environ["MARKS"] + "/chromium", "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    def pool_terminate():
        # Pool.terminate() sends the workers SIGTERM: theirs, not the backend's.
        p = multiprocessing.get_context("fork").Pool(2)
        p.map_async(sleeper, [300, 300])
        time.sleep(0.5)
        p.terminate()
        p.join()

    def orphans():
        # Each shell ends before its background sleep: the sleeps are
        # handed to the backend, and end a second later.
        for _ in range(3):
            subprocess.run(["sh", "-c", "sleep 2 & sleep 1"], check=True)

    def wait_codes():
        # The application's own children keep their exit codes, however
        # long it takes to ask for them.
        p = subprocess.Popen(["sh", "-c", "exit 7"])
        worker = multiprocessing.get_context("fork").Process(target=os._exit, args=(5,))
        worker.start()
        time.sleep(1.5)
        if p.wait() != 7 or (worker.join(), worker.exitcode)[1] != 5:
            raise RuntimeError("exit codes %r %r" % (p.returncode, worker.exitcode))

    KINDS = {"pool4": lambda: pool("fork", 4), "pool_terminate": pool_terminate, "orphans": orphans, "wait_codes": wait_codes,
             "fork_pool": lambda: pool("fork"), "spawn_pool": lambda: pool("spawn"),
             "forkserver_pool": lambda: pool("forkserver"), "executor": executor,
             "shell": shell, "daemon": daemon, "signal_from_a_thread": signal_from_a_thread,
             "thread_that_waits": thread_that_waits, "other_user": other_user,
             "hang": hang,
             "blocking_exit_handler": blocking_exit_handler, "chromium": chromium}

    def start(kind):
        failed = []
        def run():
            try:
                KINDS[kind]()
            except Exception as e:
                failed.append(e)
        t = threading.Thread(target=run)
        t.start()
        t.join()
        if failed:
            raise failed[0]
''')

STDLIB_RUNTIME = textwrap.dedent('''
    from quorvane_backend_sidecar import stdlib_server
    from app.service import start

    routes = stdlib_server.Routes()

    @routes.get("/start/{kind}")
    def start_route(request):
        start(request.params["kind"])
        return 200, None

    if __name__ == "__main__":
        stdlib_server.run(routes)
''')

RUNNER_RUNTIME = textwrap.dedent('''
    import asyncio
    from quorvane_backend_sidecar import runner

    async def app(scope, receive, send):
        if scope["type"] != "http":
            return
        if scope["path"] == "/stop_loop":  # the server ends by itself
            asyncio.get_running_loop().stop()
            return
        from app.service import start
        start(scope["path"].rsplit("/", 1)[-1])
        await send({"type": "http.response.start", "status": 200,
                    "headers": [(b"content-length", b"0")]})
        await send({"type": "http.response.body", "body": b""})

    if __name__ == "__main__":
        runner.run("app.runtime:app")
''')

NO_UVICORN = "no uvicorn for this python3 (Debian: python3-uvicorn)"
SERVERS = [
    pytest.param(STDLIB_RUNTIME, id="stdlib"),
    pytest.param(RUNNER_RUNTIME, id="runner",
                 marks=pytest.mark.skipif(not has_fastapi(), reason=NO_UVICORN)),
]


def write_backend(root, runtime):
    app_dir = root / "backend"
    (app_dir / "app").mkdir(parents=True, exist_ok=True)
    (app_dir / "app" / "__init__.py").write_text("")
    (app_dir / "app" / "service.py").write_text(SERVICE)
    (app_dir / "app" / "runtime.py").write_text(runtime)
    return app_dir


def environment(root, app_dir):
    marks = root / "marks"
    marks.mkdir(exist_ok=True)
    data = root / "data"
    data.mkdir(exist_ok=True)
    return {"PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8", "QUORVANE_ROOT": str(root),
            "QUORVANE_DATA_DIR": str(data), "MARKS": str(marks),
            "PYTHONPATH": os.pathsep.join([str(app_dir), SRC])}


def wait_for_announcement(data, process, limit=60):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            return json.loads((data / ".run" / "backend.json").read_text())
        except (OSError, ValueError):
            pass
        if process.poll() is not None:
            return None
        time.sleep(0.005)
    return None


def get(info, path, timeout=60, method="GET"):
    """The status of `method` `path`; 0 when the connection closed without one."""
    with socket.create_connection(("127.0.0.1", info["port"]), timeout=timeout) as s:
        s.sendall(("%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                   "Content-Length: 0\r\nAuthorization: Bearer %s\r\n\r\n"
                   % (method, path, info["token"])).encode())
        # Read to the end of the reply, not of the connection: a worker
        # forked while the request ran holds a copy of its socket.
        reply = b""
        while b"\r\n\r\n" not in reply:
            piece = s.recv(4096)
            if not piece:
                break
            reply += piece
        head, _, body = reply.partition(b"\r\n\r\n")
        length = [int(line.split(b":")[1]) for line in head.lower().split(b"\r\n")
                  if line.startswith(b"content-length:")]
        while length and len(body) < length[0]:
            piece = s.recv(4096)
            if not piece:
                break
            body += piece
    return int(reply[9:12]) if reply.startswith(b"HTTP/1.") else 0


class StandIn:
    """A backend under the stand-in for the launcher."""

    def __init__(self, root, runtime, prefix=()):
        app_dir = write_backend(root, runtime)
        env = environment(root, app_dir)
        self.data = root / "data"
        self.marks = root / "marks"
        self.log_path = root / "backend.log"
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(
                [sys.executable, "-c", STAND_IN, *prefix, sys.executable, "-m", "app.runtime",
                 "start", "--mode", "packaged"], cwd=app_dir, env=env, stdout=log,
                stderr=subprocess.STDOUT)
        self.info = wait_for_announcement(self.data, self.process)
        assert self.info is not None, self.log()

    def log(self):
        return self.log_path.read_text(errors="replace")

    def close(self):
        if self.process.poll() is None:
            for pid in (self.info["pid"] if self.info else None, self.process.pid):
                try:
                    os.kill(pid, signal.SIGKILL)
                except (OSError, TypeError):
                    pass
            self.process.wait()


@pytest.fixture
def stand_in(tmp_path):
    started = []

    def start(runtime, prefix=()):
        started.append(StandIn(tmp_path, runtime, prefix))
        return started[-1]

    yield start
    for s in started:
        s.close()


def wait_for_file(path, limit=30):
    deadline = time.monotonic() + limit
    while not path.exists() and time.monotonic() < deadline:
        time.sleep(0.005)
    return path.read_text()


@pytest.mark.parametrize("runtime", SERVERS)
@pytest.mark.parametrize("sender", ["the thread itself", "another process"])
def test_a_stop_signal_taken_by_an_application_thread_is_acted_on(stand_in, runtime, sender):
    tgkill = getattr(ctypes.CDLL(None, use_errno=True), "tgkill", None)
    if sender == "another process" and tgkill is None:
        pytest.skip("no tgkill in this C library (glibc has it from 2.30)")
    b = stand_in(runtime)
    asked = time.monotonic()
    if sender == "the thread itself":
        assert get(b.info, "/start/signal_from_a_thread") == 200
    else:
        assert get(b.info, "/start/thread_that_waits") == 200
        tid = int(wait_for_file(b.marks / "tid"))
        asked = time.monotonic()
        assert tgkill(b.info["pid"], tid, signal.SIGTERM) == 0, os.strerror(ctypes.get_errno())
    assert b.process.wait(30) == 0
    assert time.monotonic() - asked < 2.0 + 1.0  # the deadline, and room for a loaded machine
    said = backend_lines(b.log())
    assert "backend: stopping (SIGTERM)" in said, said
    assert said[-1] == "backend: stopped", said


def descendants(root):
    """The pids under `root` now, from every process's parent in /proc."""
    parents = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/stat" % name, "rb") as f:
                    stat = f.read()
            except OSError:
                continue
            parents[int(name)] = int(stat[stat.rfind(b")") + 2:].split()[1])
    found, todo = [], [root]
    while todo:
        parent = todo.pop()
        children = [pid for pid, ppid in parents.items() if ppid == parent]
        found += children
        todo += children
    return found


def state_of(pid):
    """The process's state letter ("Z" for a zombie), or None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def kill_all(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


@pytest.mark.parametrize("kind", ["fork_pool", "executor"])
def test_workers_left_by_a_killed_backend_do_not_keep_the_next_one_out(stand_in, kind):
    b = stand_in(STDLIB_RUNTIME)
    assert get(b.info, "/start/" + kind) == 200
    workers = descendants(b.info["pid"])
    assert workers
    try:
        os.kill(b.info["pid"], signal.SIGKILL)
        b.process.wait(30)
        # Forked workers outlive a killed backend; a helper the pool
        # started with exec (Python 3.13's resource tracker, for one) may
        # end with it, and holds no lock anyway.
        assert any(state_of(pid) not in ("Z", None) for pid in workers), "no worker lived on"
        # The dead backend's announcement is stale: a new one must appear.
        (b.data / ".run" / "backend.json").unlink()
        stand_in(STDLIB_RUNTIME)
    finally:
        kill_all(workers)


@pytest.mark.parametrize("runtime", SERVERS)
def test_an_exit_handler_that_blocks_does_not_hold_the_stop(stand_in, runtime):
    b = stand_in(runtime)
    assert get(b.info, "/start/blocking_exit_handler") == 200
    asked = time.monotonic()
    os.kill(b.info["pid"], signal.SIGTERM)
    assert b.process.wait(30) == 0
    took = time.monotonic() - asked
    print("stopped after %.3f s with an exit handler that blocks" % took)
    assert took < 2.3 + 1.5  # the end, and room for a loaded machine
    assert backend_lines(b.log())[-1] == "backend: stopped"


def zombies_of(pid):
    return [p for p in descendants(pid) if state_of(p) == "Z"]


@pytest.mark.parametrize("runtime", SERVERS)
def test_the_application_keeps_its_children_and_its_wait_codes(stand_in, runtime):
    b = stand_in(runtime)
    # A worker's SIGTERM stops no backend.
    assert get(b.info, "/start/pool_terminate") == 200
    assert get(b.info, "/start/wait_codes") == 200
    assert get(b.info, "/start/orphans") == 200
    time.sleep(2.5)  # the orphans have ended, and the reaper has looked
    assert zombies_of(b.info["pid"]) == []
    assert get(b.info, "/health") == 200
    assert "stopping" not in b.log()


SLOW_STARTUP_RUNTIME = textwrap.dedent('''
    import asyncio, os
    from quorvane_backend_sidecar import runner

    async def app(scope, receive, send):
        if scope["type"] == "lifespan":
            while True:
                message = await receive()
                if message["type"] == "lifespan.startup":
                    open(os.path.join(os.environ["MARKS"], "starting"), "w").close()
                    await asyncio.sleep(1.5)
                    await send({"type": "lifespan.startup.complete"})
                elif message["type"] == "lifespan.shutdown":
                    await send({"type": "lifespan.shutdown.complete"})
                    return

    if __name__ == "__main__":
        runner.run("app.runtime:app")
''')


@pytest.mark.skipif(not has_fastapi(), reason=NO_UVICORN)
def test_a_stop_during_a_slow_lifespan_startup_never_announces(tmp_path):
    app_dir = write_backend(tmp_path, SLOW_STARTUP_RUNTIME)
    env = environment(tmp_path, app_dir)
    announcement = tmp_path / "data" / ".run" / "backend.json"
    process = subprocess.Popen(
        [sys.executable, "-c", STAND_IN, sys.executable, "-m", "app.runtime", "start", "--mode",
         "packaged"], cwd=app_dir, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        starting = tmp_path / "marks" / "starting"
        deadline = time.monotonic() + 60
        while not starting.exists() and time.monotonic() < deadline:
            time.sleep(0.005)
        backend = [pid for pid in descendants(process.pid)]
        os.kill(backend[0], signal.SIGTERM)
        seen = False
        while process.poll() is None:
            seen = seen or announcement.exists()
            time.sleep(0.001)
        out = process.communicate()[0].decode(errors="replace")
        assert process.returncode == 0, out
        assert not seen and not announcement.exists(), out
        assert backend_lines(out) == ["backend: stopping (SIGTERM)", "backend: stopped"]
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def listener_fds(pid, port):
    """The descriptors of `pid` that listen on `port`, from the kernel's
    socket tables."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = open(table).read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                inodes.add("socket:[%s]" % fields[9])
    fds = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)) in inodes:
                fds.append(int(fd))
        except OSError:
            pass
    return fds


@pytest.mark.parametrize("runtime", SERVERS)
def test_the_announcement_is_removed_before_a_listener_closes(stand_in, tmp_path, runtime):
    """The order of the system calls themselves, as strace sees them."""
    if shutil.which("strace") is None:
        pytest.skip("no strace (Debian: strace)")
    b = stand_in(runtime)
    fds = listener_fds(b.info["pid"], b.info["port"])
    assert fds
    trace = tmp_path / "trace"
    tracer = subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=unlinkat,unlink,close",
                               "-o", str(trace), "-p", str(b.info["pid"])],
                              stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 30
        while not (trace.exists() and trace.stat().st_size) and time.monotonic() < deadline:
            get(b.info, "/health")  # a close to see: strace has attached
            time.sleep(0.05)
        os.kill(b.info["pid"], signal.SIGTERM)
        assert b.process.wait(30) == 0
    finally:
        tracer.wait(30)
    calls = [line.split(None, 1)[1] for line in trace.read_text().splitlines()
             if len(line.split(None, 1)) == 2]
    withdrawn = [i for i, c in enumerate(calls) if "backend.json" in c and c.startswith("unlink")]
    closed = [i for i, c in enumerate(calls) for fd in fds if c.startswith("close(%d)" % fd)]
    assert withdrawn, calls
    assert closed, calls
    assert withdrawn[0] < min(closed), calls


@pytest.mark.parametrize("runtime,ending", [
    pytest.param(STDLIB_RUNTIME, "deadline", id="stdlib-deadline"),
    pytest.param(RUNNER_RUNTIME, "deadline", id="runner-deadline",
                 marks=pytest.mark.skipif(not has_fastapi(), reason=NO_UVICORN)),
    pytest.param(RUNNER_RUNTIME, "server ended", id="runner-server-ended",
                 marks=pytest.mark.skipif(not has_fastapi(), reason=NO_UVICORN)),
])
def test_the_end_withdraws_the_announcement(stand_in, runtime, ending):
    """A stop that only the deadline ends (a request that never finishes,
    and in the runner the event loop it blocks), and a server that ended
    by itself after announcing: no backend.json is left either way."""
    b = stand_in(runtime)
    if ending == "deadline":
        with socket.create_connection(("127.0.0.1", b.info["port"]), timeout=60) as s:
            s.sendall(("GET /start/hang HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       "Authorization: Bearer %s\r\n\r\n" % b.info["token"]).encode())
            wait_for_file(b.marks / "hanging")
            os.kill(b.info["pid"], signal.SIGTERM)
            assert b.process.wait(30) == 0
        assert backend_lines(b.log())[-1] == "backend: stopped; 1 request(s) cut off"
    else:
        get(b.info, "/stop_loop")
        assert b.process.wait(30) == 1
    assert not (b.data / ".run" / "backend.json").exists(), b.log()


def test_a_child_the_backend_may_not_signal_does_not_hold_the_stop(stand_in):
    """A backend without CAP_KILL (root's bounding set without it) may not
    signal its child that became uid 65534."""
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        pytest.skip("needs root and setpriv to start a child as uid 65534")
    b = stand_in(STDLIB_RUNTIME, prefix=["setpriv", "--bounding-set=-kill"])
    assert get(b.info, "/start/other_user") == 200
    other = []
    try:
        deadline = time.monotonic() + 30
        while not other and time.monotonic() < deadline:
            time.sleep(0.01)
            other = [pid for pid in descendants(b.info["pid"])
                     if os.stat("/proc/%d" % pid).st_uid == 65534
                     and open("/proc/%d/comm" % pid).read() == "sleep\n"]
        assert other, b.log()
        asked = time.monotonic()
        os.kill(b.info["pid"], signal.SIGTERM)
        assert b.process.wait(30) == 0
        assert time.monotonic() - asked < 2.3 + 1.5  # the end, and room for a loaded machine
        said = backend_lines(b.log())
        refused = [line for line in said if "cannot signal" in line]
        assert refused == ["backend: cannot signal pid %d (sleep), a process this backend "
                           "started: not permitted; left running" % other[0]], said
        assert said[-1].startswith("backend: stopped"), said
        assert os.path.exists("/proc/%d" % other[0])
    finally:
        kill_all(other)
