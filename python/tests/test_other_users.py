"""Another local user (uid 65534, nobody) against the real launcher and both
example backends: its connections never reach the backend, the
application's requests are answered all along, and the client never hands
the token to a listener or a file of that user. Also the launcher's log in
a directory that user can write.

Needs the launcher (QUORVANE_LAUNCHER, set by ctest), Debian's python3 with
FastAPI and uvicorn, and root to become nobody; each test skips with the
reason where one is missing."""

from __future__ import annotations

import errno
import json
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from collections.abc import Iterator
from pathlib import Path

import pytest

from quorvane_backend_sidecar import client, proof

NOBODY = 65534
REPO = Path(__file__).resolve().parents[2]
PACKAGE = REPO / "python/src/quorvane_backend_sidecar"
EXAMPLES = {
    "stdlib": REPO / "example/backend/app",
    "fastapi": REPO / "example/fastapi/backend/app",
}
LAUNCHER = os.environ.get("QUORVANE_LAUNCHER", "")
PYTHON = "/usr/bin/python3"


def needs_root() -> None:
    if os.geteuid() != 0:
        pytest.skip("needs root to run processes as uid 65534 (setpriv)")


def needs_launcher() -> None:
    if not LAUNCHER or not os.access(LAUNCHER, os.X_OK):
        pytest.skip("QUORVANE_LAUNCHER names no launcher (ctest sets it)")


def as_nobody(code: str, *args: str, **popen: object) -> subprocess.Popen[str]:
    """`code` run by Python as nobody, with an open-file limit raised for
    its thousand connections."""
    def raise_limit() -> None:
        resource.setrlimit(resource.RLIMIT_NOFILE, (4096, 4096))
    return subprocess.Popen(
        ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
         sys.executable, "-c", code, *args],
        stdout=subprocess.PIPE, text=True, preexec_fn=raise_limit, **popen)  # type: ignore


class Launch:
    """The launcher started on an installation of one example, in the
    background."""

    def __init__(self, tmp: Path, example: str, data: Path, umask: int = 0o022) -> None:
        needs_launcher()
        if example == "fastapi":
            try:
                import fastapi  # noqa: F401
                import uvicorn  # noqa: F401
            except ImportError:
                pytest.skip("needs Debian's python3-fastapi and python3-uvicorn")
        root = tmp / ("root-" + example)
        (root / ".venv/bin").mkdir(parents=True)
        (root / ".venv/bin/python3").symlink_to(PYTHON)
        (root / "backend").mkdir()
        (root / "backend/app").symlink_to(EXAMPLES[example])
        (root / "backend/quorvane_backend_sidecar").symlink_to(PACKAGE)
        self.data = data
        env = {k: v for k, v in os.environ.items() if not k.startswith("QUORVANE_")}
        env.update(QUORVANE_ROOT=str(root), QUORVANE_DATA_DIR=str(data))
        self.stderr = open(tmp / ("launcher-%s.stderr" % example), "w+")
        self.process = subprocess.Popen([LAUNCHER], env=env, stdin=subprocess.DEVNULL,
                                        stdout=self.stderr, stderr=self.stderr,
                                        preexec_fn=lambda: os.umask(umask))

    def ready(self, timeout: float = 60.0) -> client.Client:
        """A verified client, once the backend has announced itself."""
        deadline = time.monotonic() + timeout
        while True:
            c = client.Client(str(self.data), timeout=10)
            try:
                c.connect()
                return c
            except client.Refused as e:
                if time.monotonic() > deadline or self.process.poll() is not None:
                    self.stderr.seek(0)
                    raise AssertionError("backend not ready: %s\n%s" % (e, self.stderr.read()))
                time.sleep(0.05)

    def log(self) -> str:
        try:
            return (self.data / "logs/sidecar.log").read_text()
        except OSError:
            return ""

    def end(self, grace: float = 15.0) -> int:
        """The launcher's exit code: it writes its exit line after the
        backend has gone; one that is still there after `grace` seconds is
        killed (-9)."""
        try:
            code = self.process.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            self.process.send_signal(signal.SIGKILL)
            code = self.process.wait()
        self.stderr.close()
        return code


@pytest.fixture
def reachable() -> Iterator[Path]:
    """A directory that nobody can reach (pytest's own are root's, 0700)."""
    path = Path(tempfile.mkdtemp(prefix="quorvane-other-users-"))
    path.chmod(0o755)
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def launches() -> Iterator[list[Launch]]:
    started: list[Launch] = []
    yield started
    for launch in started:
        launch.end(grace=0)


HOLDER = r"""
import socket, sys, time
port, idle, half = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
held = []
for i in range(idle + half):
    try:
        c = socket.create_connection(("127.0.0.1", port), timeout=10)
    except OSError:
        continue
    if i >= idle:
        try:
            c.sendall(b"GET /notes HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthor")
        except OSError:
            pass
    held.append(c)
print("holding", len(held), flush=True)
sys.stdin.readline()
closed = 0
deadline = time.monotonic() + 30
for c in held:
    c.settimeout(max(0.01, deadline - time.monotonic()))
    try:
        if c.recv(1024) == b"":
            closed += 1
    except socket.timeout:
        pass
    except OSError:
        closed += 1
print("closed", closed, flush=True)
"""


@pytest.mark.parametrize("example", ["stdlib", "fastapi"])
def test_another_users_connections_never_take_the_applications_place(
        tmp_path: Path, launches: list[Launch], example: str) -> None:
    needs_root()
    launch = Launch(tmp_path, example, tmp_path / "data")
    launches.append(launch)
    app = launch.ready()
    port = app.connect().port
    holder = as_nobody(HOLDER, str(port), "1000", "100", stdin=subprocess.PIPE)
    assert holder.stdout is not None and holder.stdin is not None
    # While nobody opens its connections and once it holds them all, the
    # application's requests are answered: on the kept connection and on
    # fresh, verified ones.
    statuses = []
    while holder.poll() is None:
        statuses.append(app.call("GET", "/notes")[0])
        statuses.append(client.Client(str(launch.data)).call("GET", "/notes")[0])
        if len(statuses) >= 40:
            break
    line = holder.stdout.readline().split()
    assert line[0] == "holding" and int(line[1]) >= 1000
    for _ in range(20):
        statuses.append(client.Client(str(launch.data)).call("GET", "/notes")[0])
    assert set(statuses) == {200}
    holder.stdin.write("\n")
    holder.stdin.flush()
    assert holder.stdout.readline().split() == ["closed", line[1]]
    holder.wait()
    app.stop()
    assert launch.end() == 0
    assert "closed a connection from uid 65534" in launch.log()
    assert "owner check is off" not in launch.log()


LOCALHOST = r"""
import socket, sys
port = int(sys.argv[1])
s = socket.socket(socket.AF_INET6)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("::1", port))
    s.listen()
    print("bound")
except OSError as e:
    print("bind", e.errno)
c = socket.socket(socket.AF_INET6)
c.settimeout(10)
c.connect(("::1", port))
c.sendall(b"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n")
try:
    print("read", repr(c.recv(100)))
except ConnectionResetError:
    print("read reset")
"""


@pytest.mark.parametrize("example", ["stdlib", "fastapi"])
def test_localhost_is_the_backends_on_both_loopbacks(tmp_path: Path, launches: list[Launch],
                                                     example: str) -> None:
    """A page that calls `localhost` tries [::1] first: another user can
    neither listen there on the backend's port nor be served there."""
    needs_root()
    launch = Launch(tmp_path, example, tmp_path / "data")
    launches.append(launch)
    app = launch.ready()
    announced = app.connect()
    try:
        socket.socket(socket.AF_INET6).close()
    except OSError:
        pytest.skip("this host has no IPv6")
    squatter = as_nobody(LOCALHOST, str(announced.port))
    out = squatter.communicate(timeout=30)[0].splitlines()
    assert out[0] == "bind %d" % errno.EADDRINUSE, out
    # closed before a byte was read
    assert out[1] in ("read b''", "read reset"), out
    # and the backend itself answers there
    import http.client
    conn = http.client.HTTPConnection("::1", announced.port, timeout=10)
    conn.request("GET", "/health", headers={"Host": "localhost:%d" % announced.port,
                                            "Authorization": "Bearer " + announced.token})
    assert json.loads(conn.getresponse().read())["pid"] == announced.pid
    conn.close()
    app.stop()
    assert launch.end() == 0
    assert "closed a connection from uid 65534" in launch.log()
    assert "owner check" not in launch.log()


PROOF_VECTOR = ("0123456789abcdef" * 4, 40181, "quorvane-test-nonce-0001",
                "b5b5686c201da46cb37a5cfd5cd77bfdbf7611ff1449ed75eacfea14e706157c")


@pytest.mark.parametrize("example", ["stdlib", "fastapi"])
def test_the_backend_gives_the_proof_of_the_documents(tmp_path: Path, launches: list[Launch],
                                                     example: str) -> None:
    """The vector's computation, and a running backend answering a nonce
    with that same computation over its own token and port."""
    token, port, nonce, expected = PROOF_VECTOR
    assert proof.proof(token, port, nonce) == expected
    launch = Launch(tmp_path, example, tmp_path / "data")
    launches.append(launch)
    app = launch.ready()
    announced = client.read_announcement(str(launch.data))
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", announced.port, timeout=10)
    conn.request("GET", "/health?nonce=" + nonce)
    reply = conn.getresponse()
    assert reply.status == 200
    assert json.loads(reply.read()) == {
        "proof": proof.proof(announced.token, announced.port, nonce)}
    conn.close()
    app.stop()


SQUATTER = r"""
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen()
print("bound", flush=True)
s.settimeout(20)
try:
    while True:
        c = s.accept()[0]
        c.settimeout(2)
        try:
            print(repr(c.recv(65536)), flush=True)
        except OSError:
            pass
        c.close()
except OSError:
    pass
"""


def test_a_squatter_on_a_killed_backends_port_never_gets_the_token(
        tmp_path: Path, launches: list[Launch]) -> None:
    needs_root()
    launch = Launch(tmp_path, "stdlib", tmp_path / "data")
    launches.append(launch)
    launch.ready().close()
    announced = client.read_announcement(str(launch.data))
    os.kill(announced.pid, signal.SIGKILL)  # as an out-of-memory kill does
    launch.process.wait(timeout=30)
    assert (launch.data / ".run/backend.json").exists()  # left behind
    squatter = as_nobody(SQUATTER, str(announced.port))
    assert squatter.stdout is not None
    assert squatter.stdout.readline().strip() == "bound"
    with pytest.raises(client.Refused) as refused:
        client.Client(str(launch.data), timeout=5).call("GET", "/notes")
    assert "pid %d) is not running" % announced.pid in str(refused.value)
    # Had the pid been reused by a process of the user, the squatter's
    # socket still gives it away.
    stale = launch.data / ".run/backend.json"
    doc = json.loads(stale.read_text())
    stale.write_text(json.dumps({**doc, "pid": os.getpid()}))
    with pytest.raises(client.Refused) as refused:
        client.Client(str(launch.data), timeout=5).call("GET", "/notes")
    assert "belongs to uid 65534, not to this user" in str(refused.value)
    squatter.terminate()
    assert announced.token not in squatter.communicate(timeout=30)[0]


PLANT = r"""
import json, os, sys
data, port = sys.argv[1], int(sys.argv[2])
os.rename(os.path.join(data, ".run"), os.path.join(data, ".run-moved"))
os.mkdir(os.path.join(data, ".run"), 0o700)
fd = os.open(os.path.join(data, ".run/backend.json"), os.O_WRONLY | os.O_CREAT, 0o600)
os.write(fd, json.dumps({"contract": 2, "pid": os.getpid(), "port": port,
                         "token": "0" * 64}).encode())
os.close(fd)
print("planted", flush=True)
sys.stdin.readline()
"""


def test_a_shared_group_cannot_plant_a_run_directory(reachable: Path,
                                                     launches: list[Launch]) -> None:
    needs_root()
    tmp_path = reachable
    data = tmp_path / "shared"
    data.mkdir()
    # a data directory that the other user's group may write
    os.chown(data, 0, NOBODY)
    data.chmod(0o775)
    launch = Launch(tmp_path, "stdlib", data)
    launches.append(launch)
    app = launch.ready()
    port = app.connect().port
    planter = as_nobody(PLANT, str(data), str(port), stdin=subprocess.PIPE)
    assert planter.stdout is not None and planter.stdin is not None
    assert planter.stdout.readline().strip() == "planted"
    with pytest.raises(client.Refused) as refused:
        client.Client(str(data)).call("GET", "/notes")
    assert ".run cannot be trusted: it belongs to uid 65534" in str(refused.value)
    planter.stdin.write("\n")
    planter.stdin.close()
    planter.wait()


PLANT_LOCK = r"""
import fcntl, os, sys
run = sys.argv[1]
fd = os.open(os.path.join(run, "backend.lock"), os.O_RDWR | os.O_CREAT, 0o664)
os.write(fd, b"1\n")
fcntl.flock(fd, fcntl.LOCK_EX)
os.symlink("/etc/passwd", os.path.join(run, "backend.json"))
os.mkdir(os.path.join(run, "empty"))
print("planted", flush=True)
sys.stdin.readline()
"""
SHARED_GID = 4242


def test_what_a_group_member_plants_in_run_under_umask_002_is_removed(
        reachable: Path, launches: list[Launch]) -> None:
    """Another user of the shared group plants a lock, held, with pid 1 in
    it, in the .run the launcher made 0775: it is never locked or read,
    and the backend starts."""
    needs_root()
    data = reachable / "data"
    run = data / ".run"
    run.mkdir(parents=True)
    for path in (data, run):  # as the launcher makes them under umask 002
        os.chown(path, 0, SHARED_GID)
        path.chmod(0o775)
    planter = subprocess.Popen(
        ["setpriv", f"--reuid={NOBODY}", f"--regid={SHARED_GID}", "--clear-groups",
         sys.executable, "-c", PLANT_LOCK, str(run)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        preexec_fn=lambda: os.umask(0o002))
    try:
        assert planter.stdout is not None and planter.stdout.readline().strip() == "planted"
        launch = Launch(reachable, "stdlib", data, umask=0o002)
        launches.append(launch)
        app = launch.ready()
        assert app.call("GET", "/notes")[0] == 200
        assert (run / "backend.lock").stat().st_uid == 0
        app.stop()
        assert launch.end() == 0
    finally:
        planter.communicate("\n", timeout=30)
    said = [line for line in launch.log().splitlines() if line.startswith("backend: ")]
    removed = [line for line in said if line.startswith("backend: removed ")]
    assert len(removed) == 1, said
    assert removed[0].startswith("backend: removed what other users left in %s: " % run)
    assert sorted(removed[0].rsplit(": ", 1)[1].split(", ")) == [
        "backend.json", "backend.lock", "empty"]
    assert not any("another backend" in line for line in said), said


def test_under_umask_002_with_a_private_group_the_client_works(
        tmp_path: Path, launches: list[Launch]) -> None:
    launch = Launch(tmp_path, "stdlib", tmp_path / "data", umask=0o002)
    launches.append(launch)
    app = launch.ready()
    assert (tmp_path / "data").stat().st_mode & 0o777 == 0o775
    assert app.call("POST", "/notes", {"text": "hello"})[0] == 201
    app.stop()
    assert launch.end() == 0


def launcher_lines(data: Path, tmp: Path) -> tuple[int, str]:
    """One quick launch (no installation: it logs one line and exits 1);
    its exit code and standard error. It must not hang."""
    needs_launcher()
    env = {"QUORVANE_DATA_DIR": str(data), "PATH": os.environ.get("PATH", "")}
    done = subprocess.run([LAUNCHER], env=env, capture_output=True, text=True, timeout=20)
    return done.returncode, done.stderr


def test_the_launchers_log_in_a_directory_another_user_can_write(reachable: Path) -> None:
    needs_root()
    tmp_path = reachable
    victim = tmp_path / "bashrc"
    victim.write_text("mine\n")
    data = tmp_path / "data"
    (data / "logs").mkdir(parents=True)
    (data / "logs").chmod(0o1777)
    plant = as_nobody("import os, sys; os.symlink(sys.argv[1], sys.argv[2]); print('ok')",
                      str(victim), str(data / "logs/sidecar.log"))
    assert plant.communicate(timeout=20)[0].strip() == "ok"
    code, err = launcher_lines(data, tmp_path)
    assert code == 1 and "is a symbolic link owned by another user" in err
    assert victim.read_text() == "mine\n"

    (data / "logs/sidecar.log").unlink()
    plant = as_nobody("import os, sys; os.mkfifo(sys.argv[1], 0o666); print('ok')",
                      str(data / "logs/sidecar.log"))
    assert plant.communicate(timeout=20)[0].strip() == "ok"
    code, err = launcher_lines(data, tmp_path)  # within the timeout: no hang
    assert code == 1 and "is not a regular file" in err

    # the user's own link in the user's own directory: followed, as before
    own = tmp_path / "own"
    (own / "logs").mkdir(parents=True)
    (own / "logs/sidecar.log").symlink_to(victim)
    code, err = launcher_lines(own, tmp_path)
    assert code == 1 and "Not writing" not in err
    assert victim.read_text() == "mine\nQUORVANE_ROOT is not set\n"


def shared_group_dir(path: Path) -> Path:
    """A directory of the user's that the group of uid 65534 may write,
    as a shared group under umask 002 has it."""
    path.mkdir(exist_ok=True)
    os.chown(path, 0, NOBODY)
    path.chmod(0o2775)
    return path


def as_nobody_done(code: str, *args: str) -> None:
    proc = as_nobody(code, *args)
    assert proc.communicate(timeout=20)[0].strip() == "ok"


REPLACE_WITH_FILE = """import os, sys
os.unlink(sys.argv[1]); os.close(os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT, 0o666))
print('ok')"""
REPLACE_WITH_LINK = """import os, sys
os.unlink(sys.argv[1]); os.symlink(sys.argv[2], sys.argv[1]); print('ok')"""


@pytest.mark.parametrize("planted, reason", [
    # the user's own link to a name beside it, whose file the other user
    # replaced with a file or a link of its own
    ("file behind the user's link", "is owned by another user"),
    ("link behind the user's link", "is a symbolic link owned by another user"),
    # a file of the other user's in the log's place
    ("file", "is owned by another user"),
    # the user's own link, in a logs/ only the user can write, to a name in
    # the data directory the group may write
    ("file behind the user's link out of a private logs/", "is owned by another user"),
])
def test_what_another_user_puts_in_a_shared_logs_directory_is_not_written(
        reachable: Path, planted: str, reason: str) -> None:
    needs_root()
    victim = reachable / "bashrc"
    victim.write_text("mine\n")
    victim.chmod(0o600)
    data = shared_group_dir(reachable / "data")
    if planted.endswith("private logs/"):
        logs = data / "logs"
        logs.mkdir(mode=0o755)
        (data / "real.log").write_text("")
        (logs / "sidecar.log").symlink_to("../real.log")
        as_nobody_done(REPLACE_WITH_FILE, str(data / "real.log"))
        theirs = data / "real.log"
    elif planted == "file":
        logs = shared_group_dir(data / "logs")
        as_nobody_done("import os, sys; os.close(os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT,"
                       " 0o666)); print('ok')", str(logs / "sidecar.log"))
        theirs = logs / "sidecar.log"
    else:
        logs = shared_group_dir(data / "logs")
        (logs / "real.log").write_text("")
        (logs / "sidecar.log").symlink_to("real.log")
        if planted.startswith("file"):
            as_nobody_done(REPLACE_WITH_FILE, str(logs / "real.log"))
        else:
            as_nobody_done(REPLACE_WITH_LINK, str(logs / "real.log"), str(victim))
        theirs = logs / "real.log"
    assert theirs.lstat().st_uid == NOBODY
    code, err = launcher_lines(data, reachable)
    assert code == 1
    assert err == ("Not writing to %s: other users can write to its directory, and the log "
                   "there %s\nQUORVANE_ROOT is not set\n" % (logs / "sidecar.log", reason))
    assert victim.read_text() == "mine\n"
    if not theirs.is_symlink():
        assert theirs.read_text() == ""


def test_a_log_the_launcher_makes_in_a_shared_logs_directory_is_the_users_alone(
        reachable: Path) -> None:
    needs_root()
    needs_launcher()
    data = shared_group_dir(reachable / "data")
    env = {"QUORVANE_DATA_DIR": str(data), "PATH": os.environ.get("PATH", "")}
    done = subprocess.run([LAUNCHER], env=env, capture_output=True, text=True, timeout=20,
                          preexec_fn=lambda: os.umask(0o002))
    assert done.returncode == 1 and done.stderr == "QUORVANE_ROOT is not set\n"
    log = data / "logs/sidecar.log"
    assert (data / "logs").stat().st_mode & 0o777 == 0o775  # made by the launcher, shared
    assert log.stat().st_mode & 0o777 == 0o600
    assert log.read_text() == "QUORVANE_ROOT is not set\n"
    reader = as_nobody("import sys\ntry:\n open(sys.argv[1]).read(); print('read')\n"
                       "except PermissionError:\n print('denied')", str(log))
    assert reader.communicate(timeout=20)[0].strip() == "denied"
