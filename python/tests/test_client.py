"""The client's verification before the token goes out, against a real
listener on loopback: each way a backend.json or a listener can fail to be
the user's own backend is refused with its reason, and the token never
reaches the listener."""

from __future__ import annotations

import json
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from collections.abc import Callable, Iterator
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

import pytest

from quorvane_backend_sidecar import client, proof

TOKEN = "0123456789abcdef" * 4
NOBODY = 65534


class FakeBackend:
    """A listener that answers as the backend would, with `proof_for`
    deciding its answer to the proof request; it records every
    Authorization header it is sent."""

    def __init__(self, proof_for: Callable[[int, str], tuple[int, object]],
                 accept_after: float = 0.0) -> None:
        self.tokens_seen: list[str] = []
        # (the client's port, "nonce=N" or "token") for each request
        self.requests: list[tuple[int, str]] = []
        outer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_GET(self) -> None:
                self.answer()

            def do_POST(self) -> None:
                self.answer()

            def answer(self) -> None:
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                auth = self.headers.get("Authorization")
                url = urlsplit(self.path)
                if auth is not None:
                    outer.tokens_seen.append(auth)
                nonce = parse_qs(url.query).get("nonce", [""])[0]
                outer.requests.append((self.client_address[1],
                                       "token" if auth is not None else "nonce=" + nonce))
                if auth is None and url.path == "/health" and "nonce" in parse_qs(url.query):
                    status, doc = proof_for(outer.port, parse_qs(url.query)["nonce"][0])
                elif auth == "Bearer " + TOKEN:
                    status, doc = 200, {"path": url.path, "echo": body.decode() or None}
                else:
                    status, doc = 401, {"detail": "unauthorized"}
                data = json.dumps(doc).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args: object) -> None:
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]

        def serve() -> None:
            if accept_after:
                # counted from the first connection, not from the start
                select.select([self.server.socket], [], [], 30)
                time.sleep(accept_after)
            self.server.serve_forever(0.05)
        self.thread = threading.Thread(target=serve, daemon=True)
        self.thread.start()

    def close(self) -> None:
        self.server.shutdown()
        self.server.server_close()


def right_proof(port: int, nonce: str) -> tuple[int, object]:
    return 200, {"proof": proof.proof(TOKEN, port, nonce)}


def announce(data: Path, **fields: object) -> Path:
    run = data / ".run"
    run.mkdir(mode=0o700, parents=True, exist_ok=True)
    run.chmod(0o700)
    path = run / "backend.json"
    path.write_text(json.dumps(fields))
    path.chmod(0o600)
    return path


@pytest.fixture
def backend() -> Iterator[FakeBackend]:
    fake = FakeBackend(right_proof)
    yield fake
    fake.close()


def needs_root() -> None:
    if os.geteuid() != 0:
        pytest.skip("needs root to give files, processes or listeners to uid 65534")


def test_verified_then_called_on_one_connection(tmp_path: Path, backend: FakeBackend) -> None:
    announce(tmp_path, contract=2, pid=os.getpid(), port=backend.port, token=TOKEN)
    with client.Client(str(tmp_path)) as c:
        assert c.call("GET", "/notes") == (200, {"path": "/notes", "echo": None})
        first = c._conn
        assert c.call("POST", "/notes", {"a": 1}) == (200, {"path": "/notes", "echo": '{"a": 1}'})
        assert c._conn is first  # kept, not verified again
    assert backend.tokens_seen == ["Bearer " + TOKEN] * 2
    # the token went on the very connection that gave the proof
    (port, asked), *rest = backend.requests
    assert asked.startswith("nonce=") and rest == [(port, "token")] * 2


def test_each_verification_asks_with_a_nonce_of_its_own(tmp_path: Path,
                                                        backend: FakeBackend) -> None:
    announce(tmp_path, contract=2, pid=os.getpid(), port=backend.port, token=TOKEN)
    for _ in range(3):
        with client.Client(str(tmp_path)) as c:
            c.connect()
    nonces = [asked for _, asked in backend.requests]
    assert len(set(nonces)) == 3
    assert all(len(n) == len("nonce=") + 2 * client.NONCE_BYTES for n in nonces)


def nobody_process() -> Iterator[int]:
    proc = subprocess.Popen(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}",
                             "--clear-groups", "sleep", "60"])
    try:
        # until setpriv has changed the uid and run sleep
        while os.stat("/proc/%d" % proc.pid).st_uid != NOBODY:
            time.sleep(0.01)
        yield proc.pid
    finally:
        proc.kill()
        proc.wait()


SQUATTER = r"""
import json, socket, sys
sys.path[:0] = [sys.argv[2]]
from quorvane_backend_sidecar import proof
l = socket.socket(); l.bind(("127.0.0.1", 0)); l.listen()
print(l.getsockname()[1], flush=True)
while True:
    c = l.accept()[0]
    data = c.recv(65536).decode()
    nonce = data.split("nonce=", 1)[1].split()[0]
    body = json.dumps({"proof": proof.proof(sys.argv[1], l.getsockname()[1], nonce)}).encode()
    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
    print(c.recv(65536).decode(), flush=True)
"""


def dead_pid() -> int:
    proc = subprocess.Popen(["true"])
    proc.wait()
    return proc.pid


# Each case: how to spoil the setting, and the words the refusal must carry.
def _fifo(d: Path, f: dict[str, object]) -> None:
    announce(d, **f).unlink()
    os.mkfifo(d / ".run/backend.json", 0o600)


def _too_large(d: Path, f: dict[str, object]) -> None:
    path = announce(d, **f)
    path.write_text(json.dumps(f) + " " * 4096)


# How each case of the shared table is set up: a function that spoils the
# announcement, or the name of a listener (LISTENERS below, "squatter" for
# uid 65534's, "other user" for a pid that is not this user's).
SETUPS: dict[str, object] = {
    "wrong owner of backend.json": lambda d, f: os.chown(announce(d, **f), NOBODY, NOBODY),
    "wrong owner of .run": lambda d, f: (announce(d, **f),
                                         os.chown(d / ".run", NOBODY, NOBODY)),
    "wrong mode of backend.json": lambda d, f: announce(d, **f).chmod(0o644),
    "group may write .run": lambda d, f: (announce(d, **f), (d / ".run").chmod(0o770)),
    ".run a link": lambda d, f: (announce(d / "real", **f),
                                 (d / ".run").symlink_to(d / "real/.run")),
    "backend.json a link": lambda d, f: (
        announce(d / "real", **f), announce(d, **f).unlink(),
        (d / ".run/backend.json").symlink_to(d / "real/.run/backend.json")),
    "backend.json a FIFO": _fifo,
    "no backend.json": lambda d, f: (announce(d, **f), (d / ".run/backend.json").unlink()),
    "no .run": lambda d, f: d.mkdir(parents=True, exist_ok=True),
    "too large": _too_large,
    "old contract, no version": lambda d, f: announce(d, **{k: v for k, v in f.items()
                                                           if k != "contract"}),
    "old contract 1": lambda d, f: announce(d, **{**f, "contract": 1}),
    "dead pid": lambda d, f: announce(d, **{**f, "pid": dead_pid()}),
    "pid of another user": "other user",
    "foreign listener": "squatter",
    "proof that does not match": "wrong",
    "proof for another port": "port",
    "no proof": "none",
    "proof and more": "more",
    "proof refused": "401",
}

# The refusals both clients give: the table the client library's unit
# tests run too.
REFUSAL_CASES = Path(__file__).resolve().parents[2] / "tests" / "client_cases" / "refusals.tsv"


def _refusal_cases() -> list[tuple[str, str, str, str]]:
    cases = []
    for line in REFUSAL_CASES.read_text().split("\n"):
        if line and not line.startswith("#"):
            name, step, reason, who = line.split("\t")
            cases.append((name, step, reason, who))
    return cases


def test_every_refusal_of_the_shared_table_is_set_up_here() -> None:
    assert sorted(SETUPS) == sorted(case[0] for case in _refusal_cases())


LISTENERS: dict[str, Callable[[int, str], tuple[int, object]]] = {
    "wrong": lambda port, n: (200, {"proof": proof.proof("f" * 64, port, n)}),
    "port": lambda port, n: (200, {"proof": proof.proof(TOKEN, port + 1, n)}),
    "none": lambda port, n: (200, {"status": "ok"}),
    "more": lambda port, n: (200, {"proof": proof.proof(TOKEN, port, n), "status": "ok"}),
    "401": lambda port, n: (401, {"detail": "unauthorized"}),
}


@pytest.mark.parametrize("name, step, reason, who", _refusal_cases(),
                         ids=[case[0] for case in _refusal_cases()])
def test_refused_with_its_reason_before_the_token(tmp_path: Path, name: str, step: str,
                                                  reason: str, who: str) -> None:
    if who == "root":
        needs_root()
    spoil = SETUPS[name]
    fake = FakeBackend(LISTENERS.get(spoil, right_proof) if isinstance(spoil, str)
                       else right_proof)
    cleanups: list[Callable[[], None]] = [fake.close]
    try:
        fields: dict[str, object] = dict(contract=2, pid=os.getpid(), port=fake.port,
                                         token=TOKEN)
        squatter_out = None
        if spoil == "squatter":
            # A copy of the package that uid 65534 can read, wherever the
            # checkout is (under root's 0700 home, say).
            package = tempfile.mkdtemp(prefix="quorvane-squatter-")
            os.chmod(package, 0o755)
            shutil.copytree(Path(client.__file__).parent,
                            os.path.join(package, "quorvane_backend_sidecar"))
            cleanups.append(lambda: shutil.rmtree(package, ignore_errors=True))
            sq = subprocess.Popen(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}",
                                   "--clear-groups", sys.executable, "-c", SQUATTER, TOKEN,
                                   package], stdout=subprocess.PIPE, text=True)
            cleanups.append(lambda: (sq.kill(), sq.wait()))
            assert sq.stdout is not None
            fields["port"] = int(sq.stdout.readline())
            squatter_out = sq
            announce(tmp_path, **fields)
        elif spoil == "other user":
            if os.geteuid() == 0:
                gen = nobody_process()
                fields["pid"] = next(gen)
                cleanups.append(lambda: next(gen, None))
            else:
                fields["pid"] = 1  # init, root's
            announce(tmp_path, **fields)
        elif isinstance(spoil, str):
            announce(tmp_path, **fields)
        else:
            assert callable(spoil)
            spoil(tmp_path, fields)
        with pytest.raises(client.Refused) as refused:
            client.Client(str(tmp_path), timeout=5).call("GET", "/notes")
        assert reason in str(refused.value)
        assert fake.tokens_seen == []
        if squatter_out is not None:
            squatter_out.kill()
            assert TOKEN not in squatter_out.communicate()[0]
    finally:
        for cleanup in reversed(cleanups):
            cleanup()


CLIENT = r"""
import sys
sys.path[:0] = [sys.argv[2]]
from quorvane_backend_sidecar import client
try:
    client.Client(sys.argv[1], timeout=5).call("GET", "/notes")
    print("called")
except client.Refused as e:
    print("refused:", e)
"""


def test_a_listener_whose_owner_shows_only_once_it_accepts_is_checked_after_the_proof() -> None:
    """A connection that root's listener has not accepted yet shows no
    owner: the client (uid 65534 here) can tell the owner only once the
    proof has come, and must ask again then, before the token."""
    needs_root()
    top = Path(tempfile.mkdtemp(prefix="quorvane-late-"))
    fake = FakeBackend(right_proof, accept_after=1.0)
    gen = nobody_process()
    try:
        top.chmod(0o755)
        shutil.copytree(Path(client.__file__).parent, top / "src/quorvane_backend_sidecar")
        announce(top / "data", contract=2, pid=next(gen), port=fake.port, token=TOKEN)
        for path in (top / "data", top / "data/.run", top / "data/.run/backend.json"):
            os.chown(path, NOBODY, NOBODY)
        out = subprocess.run(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}",
                              "--clear-groups", sys.executable, "-c", CLIENT, str(top / "data"),
                              str(top / "src")], capture_output=True, text=True, timeout=60)
        assert out.stdout.strip() == ("refused: the listener on port %d belongs to uid 0, not to "
                                      "this user (uid %d)" % (fake.port, NOBODY)), out
        assert fake.tokens_seen == []
        assert [asked[:6] for _, asked in fake.requests] == ["nonce="]
    finally:
        next(gen, None)
        fake.close()
        shutil.rmtree(top, ignore_errors=True)


def test_a_relaunch_is_verified_afresh(tmp_path: Path) -> None:
    first, second = FakeBackend(right_proof), FakeBackend(right_proof)
    try:
        announce(tmp_path, contract=2, pid=os.getpid(), port=first.port, token=TOKEN)
        c = client.Client(str(tmp_path))
        assert c.call("GET", "/a")[0] == 200
        first.close()  # the backend went; a new one announced itself
        announce(tmp_path, contract=2, pid=os.getpid(), port=second.port, token=TOKEN)
        c._conn.sock.shutdown(socket.SHUT_RDWR)  # type: ignore[union-attr]
        assert c.call("GET", "/b") == (200, {"path": "/b", "echo": None})
        assert second.tokens_seen == ["Bearer " + TOKEN]
        c.close()
    finally:
        second.close()


# What backend.json may say: the table the client library's unit tests run
# too, so that the two clients accept and refuse the same files.
ANNOUNCEMENT_CASES = Path(__file__).resolve().parents[2] / "tests" / "client_cases" / "announcement.tsv"


def _announcement_cases() -> list[tuple[str, bytes, str, str]]:
    cases = []
    for line in ANNOUNCEMENT_CASES.read_bytes().split(b"\n"):
        if not line or line.startswith(b"#"):
            continue
        name, data, outcome, expected = line.decode("latin-1").split("\t")
        # \xNN, \t, \n, \r and \\, as the file's heading says
        raw = bytes(data, "latin-1").decode("unicode_escape").encode("latin-1")
        cases.append((name, raw, outcome, expected))
    return cases


@pytest.mark.parametrize("name,data,outcome,expected", _announcement_cases(),
                         ids=[case[0] for case in _announcement_cases()])
def test_announcement_as_in_the_shared_table(name: str, data: bytes, outcome: str,
                                             expected: str) -> None:
    if outcome == "refused":
        with pytest.raises(client.Refused) as refused:
            client.parse_announcement(data)
        assert str(refused.value) == expected
    else:
        a = client.parse_announcement(data)
        assert "%d %d %d %s" % (a.contract, a.pid, a.port, a.token) == expected


# Where the data directory is: the table the launcher's and the client
# library's unit tests run too.
DATA_DIR_CASES = ANNOUNCEMENT_CASES.with_name("data_dir.tsv")
DATA_DIR_VARS = ("QUORVANE_DATA_DIR", "XDG_DATA_HOME", "HOME")


def _unescape(text: str) -> bytes:
    return bytes(text, "latin-1").decode("unicode_escape").encode("latin-1")


def _data_dir_cases() -> list[tuple[str, dict[str, str], str, str]]:
    cases = []
    for line in DATA_DIR_CASES.read_bytes().split(b"\n"):
        if not line or line.startswith(b"#"):
            continue
        name, *values, directory, outcome = line.decode("latin-1").split("\t")
        # As os.environ holds them: bytes that are not UTF-8 as lone
        # surrogates.
        env = {var: _unescape(value).decode("utf-8", "surrogateescape")
               for var, value in zip(DATA_DIR_VARS, values, strict=True) if value != "(unset)"}
        cases.append((name, env, _unescape(directory).decode("utf-8"),
                      _unescape(outcome).decode("utf-8")))
    return cases


@pytest.mark.parametrize("name,env,directory,outcome", _data_dir_cases(),
                         ids=[case[0] for case in _data_dir_cases()])
def test_data_dir_as_in_the_shared_table(name: str, env: dict[str, str], directory: str,
                                         outcome: str) -> None:
    if outcome == "accepted":
        assert client.default_data_dir(env) == directory
    else:
        with pytest.raises(client.Refused) as refused:
            client.default_data_dir(env)
        assert str(refused.value) == outcome


PROOF_REPLY_CASES = ANNOUNCEMENT_CASES.with_name("proof_reply.tsv")


def _proof_reply_cases() -> list[tuple[str, int, bytes, str | None]]:
    cases = []
    for line in PROOF_REPLY_CASES.read_bytes().split(b"\n"):
        if not line or line.startswith(b"#"):
            continue
        columns = line.decode("latin-1").split("\t")
        raw = bytes(columns[2], "latin-1").decode("unicode_escape").encode("latin-1")
        expected = columns[4] if columns[3] == "refused" else None
        cases.append((columns[0], int(columns[1]), raw, expected))
    return cases


@pytest.mark.parametrize("name,status,body,expected", _proof_reply_cases(),
                         ids=[case[0] for case in _proof_reply_cases()])
def test_proof_reply_as_in_the_shared_table(name: str, status: int, body: bytes,
                                            expected: str | None) -> None:
    # The test vector of the backend contract.
    token = "0123456789abcdef" * 4
    assert client.check_proof_reply(status, body, token, 40181,
                                    "quorvane-test-nonce-0001") == expected
