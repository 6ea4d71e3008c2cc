"""The backend's process tree under the real launcher, for both servers:
children of every kind, started from a request whose thread has ended,
live as long as the backend and end with it, each way it can stop.

What is left is counted in a PID namespace whose pid 1 is the test's own
holder (not the launcher, not the backend): every process of the
namespace but the holder, whatever its name. Needs the launcher
(QUORVANE_LAUNCHER, set by ctest) and root for the namespace; skips with
the reason otherwise."""

import json
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

from test_process_tree import (RUNNER_RUNTIME, SERVICE, STDLIB_RUNTIME, descendants, get,
                               has_fastapi)

LAUNCHER = os.environ.get("QUORVANE_LAUNCHER", "")
PACKAGE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src",
                       "quorvane_backend_sidecar")
# Pid 1 of the namespace: starts the launcher, reaps whatever ends, and
# writes the launcher's exit code. QUORVANE_ROOT is the launcher's alone,
# as an application sets it: a backend whose launcher died before its
# guard ran must not take the holder for its launcher.
HOLDER = """
import os, subprocess, sys
launcher = subprocess.Popen([sys.argv[1]], stdin=subprocess.DEVNULL,
                            env=dict(os.environ, QUORVANE_ROOT=sys.argv[3]))
while True:
    try:
        pid, status = os.wait()
    except ChildProcessError:
        os.pause() if hasattr(os, "pause") else None
        continue
    if pid == launcher.pid:
        with open(sys.argv[2] + ".tmp", "w") as f:
            f.write(str(os.waitstatus_to_exitcode(status)))
        os.rename(sys.argv[2] + ".tmp", sys.argv[2])
"""
# The contract's deadline and the package's end, with a margin for a
# loaded machine: the figures themselves are printed, and measured by the
# benchmark.
STOP_LIMIT = 2.3 + 2.7


def needs_namespace():
    if not LAUNCHER or not os.access(LAUNCHER, os.X_OK):
        pytest.skip("QUORVANE_LAUNCHER names no launcher (ctest sets it)")
    if shutil.which("unshare") is None:
        pytest.skip("no unshare (util-linux) for a PID namespace")
    tried = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "true"],
                           capture_output=True)
    if tried.returncode != 0:
        pytest.skip("cannot make a PID namespace here: %s"
                    % tried.stderr.decode(errors="replace").strip())


def namespace_of(pid):
    try:
        return os.readlink("/proc/%d/ns/pid" % pid)
    except OSError:
        return None


def parent_of(pid):
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            return int(f.read().rsplit(b")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        return None


def start_time(pid):
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            stat = f.read()
    except OSError:
        return None
    fields = stat[stat.rfind(b")") + 2:].split()
    return None if fields[0] in (b"Z", b"X") else int(fields[19])


class Held:
    """The launcher on an installation of `runtime`, under a holder that is
    pid 1 of a PID namespace of its own."""

    def __init__(self, root, runtime, wait=True):
        self.root = root
        self.data = root / "data"
        install = root / "install"
        if not install.exists():
            (install / ".venv/bin").mkdir(parents=True)
            (install / ".venv/bin/python3").symlink_to("/usr/bin/python3")
            (install / "backend/app").mkdir(parents=True)
            (install / "backend/app/__init__.py").write_text("")
            (install / "backend/app/service.py").write_text(SERVICE)
            (install / "backend/app/runtime.py").write_text(runtime)
            (install / "backend/quorvane_backend_sidecar").symlink_to(PACKAGE)
            (root / "marks").mkdir()
        for stale in ("code", ".run/backend.json"):
            try:
                os.unlink(self.data / stale if stale != "code" else root / stale)
            except OSError:
                pass
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("QUORVANE_") and k != "PYTHONPATH"}
        env.update(QUORVANE_DATA_DIR=str(self.data), MARKS=str(root / "marks"))
        self.code_path = root / "code"
        self.started = time.monotonic()
        self.unshare = subprocess.Popen(
            ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child", sys.executable, "-c",
             HOLDER, LAUNCHER, str(self.code_path), str(install)], env=env, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.holder = self._only_child(self.unshare.pid)
        self.namespace = namespace_of(self.holder)
        self.launcher = self._only_child(self.holder)
        if wait:
            self.backend = self._only_child(self.launcher)
            self.info = self._announced()

    def _only_child(self, parent, limit=30):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            children = [pid for pid in descendants(parent) if parent_of(pid) == parent]
            if children:
                return children[0]
            time.sleep(0.005)
        raise AssertionError("pid %d started nothing: %s" % (parent, self.log()))

    def _announced(self, limit=60):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            try:
                return json.loads((self.data / ".run" / "backend.json").read_text())
            except (OSError, ValueError):
                time.sleep(0.01)
        raise AssertionError("no announcement: %s" % self.log())

    def log(self):
        try:
            return (self.data / "logs" / "sidecar.log").read_text(errors="replace")
        except OSError:
            return ""

    def others(self):
        """Every process of the namespace but the holder, as (pid, start time)."""
        found = set()
        for name in os.listdir("/proc"):
            if name.isdigit() and int(name) != self.holder:
                pid = int(name)
                if namespace_of(pid) == self.namespace:
                    start = start_time(pid)
                    if start is not None:
                        found.add((pid, start))
        return found

    def launcher_code(self, limit=30):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            try:
                return int(self.code_path.read_text())
            except (OSError, ValueError):
                time.sleep(0.01)
        return None

    def close(self):
        # pid 1 gone, the kernel ends every process of the namespace.
        try:
            os.kill(self.holder, signal.SIGKILL)
        except OSError:
            pass
        self.unshare.wait()


@pytest.fixture
def held(tmp_path):
    started = []

    def start(runtime, wait=True):
        needs_namespace()
        started.append(Held(tmp_path, runtime, wait))
        return started[-1]

    yield start
    for h in started:
        h.close()


def stop(h, way):
    if way == "launcher SIGKILL":
        os.kill(h.launcher, signal.SIGKILL)
    elif way == "POST /shutdown":
        assert get(h.info, "/shutdown", method="POST") == 200
    elif way == "backend SIGTERM":
        os.kill(h.backend, signal.SIGTERM)
    elif way == "backend SIGKILL":
        os.kill(h.backend, signal.SIGKILL)


# What the launcher says, each way; the launcher killed says nothing.
CODES = {"launcher SIGKILL": -9, "POST /shutdown": 0, "backend SIGTERM": 0,
         "backend SIGKILL": 1}
WAYS = list(CODES)
KINDS = ["fork_pool", "spawn_pool", "forkserver_pool", "executor", "shell", "daemon", "chromium"]
# Each kind with each way once, and each server with every way.
ROWS = [(kind, WAYS[i % len(WAYS)]) for i, kind in enumerate(KINDS)] + \
       [(kind, WAYS[(i + 2) % len(WAYS)]) for i, kind in enumerate(KINDS)]


def servers():
    for runtime, name in ((STDLIB_RUNTIME, "stdlib"), (RUNNER_RUNTIME, "runner")):
        marks = [] if name == "stdlib" or has_fastapi() else [
            pytest.mark.skip(reason="no uvicorn for this python3 (Debian: python3-uvicorn)")]
        yield runtime, name, marks


PARAMS = [pytest.param(runtime, kind, way, id="%s-%s-%s" % (name, kind, way.replace(" ", "_")),
                       marks=marks)
          for runtime, name, marks in servers() for kind, way in ROWS]


@pytest.mark.parametrize("runtime,kind,way", PARAMS)
def test_every_child_ends_with_the_backend_each_way_it_stops(held, runtime, kind, way):
    if kind == "chromium" and shutil.which("chromium") is None:
        pytest.skip("no chromium (Debian: chromium)")
    h = held(runtime)
    before = h.others()
    assert get(h.info, "/start/" + kind) == 200
    time.sleep(2.0 if kind == "chromium" else 1.0)
    children = h.others() - before
    assert children, "the request started nothing"
    # The thread that started them has ended; they live on (5 s after the
    # request in the rows of one way, a second in the others: the table is
    # long enough).
    time.sleep(1.0 if way != "backend SIGTERM" else 5.0 - (2.0 if kind == "chromium" else 1.0))
    gone = {p for p in children if start_time(p[0]) != p[1]}
    assert not gone, "children ended before the backend: %s" % sorted(gone)

    asked = time.monotonic()
    stop(h, way)
    if way == "backend SIGKILL":
        # Nothing is left to end them: what the backend started stays (but
        # keeps no lock, below).
        assert h.launcher_code() == CODES[way]
        left = h.others()
        assert children <= left, "a child of a SIGKILLed backend ended: nothing should end it"
    else:
        while h.others() and time.monotonic() - asked < 30:
            time.sleep(0.01)
        took = time.monotonic() - asked
        print("%s %s: all gone after %.3f s" % (kind, way, took))
        assert not h.others(), "left: %s\n%s" % (sorted(h.others()), h.log())
        assert took < STOP_LIMIT, h.log()
        said = [line for line in h.log().splitlines() if line.startswith("backend: ")]
        assert said[-1].startswith("backend: stopped"), said
        print(said[-1])
        assert h.launcher_code() == CODES[way]
    # A fresh launch announces itself.
    again = held(runtime)
    assert again.info["port"]


# A backend that starts a pool and a shell with a background grandchild in
# its lifespan (multiprocessing's exit handler ends the pool's workers; the
# shell only the package does).
POOL_LIFESPAN_RUNTIME = """
import multiprocessing, subprocess, time
from quorvane_backend_sidecar import runner

def sleeper(seconds):
    time.sleep(seconds)

async def app(scope, receive, send):
    if scope["type"] == "lifespan":
        while True:
            message = await receive()
            if message["type"] == "lifespan.startup":
                app.pool = multiprocessing.get_context("fork").Pool(2)
                app.pool.map_async(sleeper, [300, 300])
                app.shell = subprocess.Popen(["sh", "-c", "sleep 300 & sleep 301"])
                await send({"type": "lifespan.startup.complete"})
            elif message["type"] == "lifespan.shutdown":
                await send({"type": "lifespan.shutdown.complete"})
                return

if __name__ == "__main__":
    runner.run("app.runtime:app")
"""


@pytest.mark.skipif(not has_fastapi(), reason="no uvicorn for this python3 (Debian: python3-uvicorn)")
def test_the_launcher_killed_at_any_instant_leaves_nothing(held):
    first = time.monotonic()
    h = held(POOL_LIFESPAN_RUNTIME)
    span = time.monotonic() - first + 1.0  # from exec to a second after ready
    h.close()
    steps = 6
    for i in range(steps + 1):
        at = span * i / steps
        h = held(POOL_LIFESPAN_RUNTIME, wait=False)
        time.sleep(max(0.0, at - (time.monotonic() - h.started)))
        os.kill(h.launcher, signal.SIGKILL)
        deadline = time.monotonic() + 30
        while h.others() and time.monotonic() < deadline:
            time.sleep(0.01)
        assert not h.others(), "killed at %.2f s, left: %s\n%s" % (at, sorted(h.others()),
                                                                   h.log())
        h.close()
        fresh = held(POOL_LIFESPAN_RUNTIME)
        assert fresh.info["port"], "no fresh launch after %.2f s" % at
        fresh.close()
