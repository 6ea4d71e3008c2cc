"""The contract's decisions (the request checks, the redaction, the rate
limit) and its files in a real directory (the lock, the leftovers)."""

import json
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

from quorvane_backend_sidecar import contract, proof

TOKEN = "ab" * 32
PORT = 40181
APP = b"http://app.example:5173"
NONCE = "nonce-0123456789abcdef"
BEARER = (b"Authorization", b"Bearer " + TOKEN.encode())
HOST = (b"Host", b"127.0.0.1")


def gate():
    return contract.Gate(TOKEN, PORT, [APP.decode()])


@pytest.mark.parametrize("name, method, target, headers, status, reason", [
    ("the token", b"GET", b"/x", [HOST, BEARER], None, None),
    ("two Hosts, the first right", b"GET", b"/x", [HOST, (b"host", b"evil.com"), BEARER],
     400, "more than one host header"),
    ("two Origins", b"GET", b"/x", [HOST, (b"Origin", APP), (b"ORIGIN", b"http://evil"), BEARER],
     400, "more than one origin header"),
    ("two tokens", b"GET", b"/x", [HOST, BEARER, (b"authorization", b"Bearer x")],
     400, "more than one authorization header"),
    ("absolute form", b"GET", b"http://evil.com/health", [HOST, BEARER],
     400, "not an origin-form target"),
    ("asterisk form", b"OPTIONS", b"*", [HOST, BEARER], 400, "not an origin-form target"),
    ("no Host", b"GET", b"/x", [BEARER], 403, "Host"),
    ("a rebound name", b"GET", b"/x", [(b"Host", b"rebind.example"), BEARER], 403, "Host"),
    ("localhost and the port", b"GET", b"/x", [(b"Host", b"LOCALHOST:40181"), BEARER], None, None),
    ("another port", b"GET", b"/x", [(b"Host", b"127.0.0.1:1"), BEARER], 403, "Host"),
    ("a foreign origin with the token", b"GET", b"/x", [HOST, (b"Origin", b"http://evil"), BEARER],
     403, "Origin http://evil not allowed"),
    ("Origin null", b"GET", b"/x", [HOST, (b"Origin", b"null"), BEARER], 403,
     "Origin null not allowed"),
    ("an Origin to escape", b"GET", b"/x", [HOST, (b"Origin", b"http://e\x1b[2J"), BEARER], 403,
     "Origin http://e\\x1b[2J not allowed"),
    ("no token", b"GET", b"/x", [HOST], 401, "no valid token"),
    ("another scheme", b"GET", b"/x", [HOST, (b"Authorization", b"Basic " + TOKEN.encode())],
     401, "no valid token"),
    ("non-ASCII token", b"GET", b"/x", [HOST, (b"Authorization", b"Bearer \xc3\xa9")],
     401, "no valid token"),
])
def test_request_checks(name, method, target, headers, status, reason):
    path, _, query = target.partition(b"?")
    decision = gate().check(method, path, query, headers)
    assert (decision.status, decision.reason) == (status, reason), name


@pytest.mark.parametrize("entry, origin, why", [
    ("http://app.example:5173", "http://app.example:5173", ""),
    ("HTTP://App.Example:5173/", "http://app.example:5173", ""),
    ("http://app.example:80", "http://app.example", ""),
    ("https://app.example:443/", "https://app.example", ""),
    ("http://app.example:443", "http://app.example:443", ""),
    ("https://app.example:0443", "https://app.example", ""),
    ("tauri://localhost", "tauri://localhost", ""),
    ("http://[::1]:5173", "http://[::1]:5173", ""),
    ("http://app.example:", "http://app.example", ""),
    ("*", None, "a wildcard would let every web page call the API"),
    ("null", None, "null is the origin of sandboxed frames and local files"),
    ("http://app.example/app", None, "an origin has no path"),
    ("http://app.example/?x=1", None, "an origin has no query"),
    ("http://app.example#top", None, "an origin has no fragment"),
    ("app.example:5173", None, "an origin is scheme://host[:port]"),
    ("http://user@app.example", None, "an origin has no user name"),
    ("http://app.example:http", None, "the port is not a number from 1 to 65535"),
    ("http://app.example:65536", None, "the port is not a number from 1 to 65535"),
    ("http://", None, "an origin names a host"),
    ("http://b\u00fccher.example", None, "xn-- form"),
])
def test_allowed_origins_are_taken_as_a_browser_sends_them(entry, origin, why):
    said = []
    allowed = contract.allowed_origins({contract.ORIGINS_VARIABLE: entry + ", "}, said.append)
    if origin is not None:
        assert (allowed, said) == ({origin}, [])
        browser = [HOST, BEARER, (b"Origin", origin.encode())]
        assert contract.Gate(TOKEN, PORT, allowed).check(b"GET", b"/x", b"", browser).status is None
    else:
        assert allowed == frozenset()
        assert len(said) == 1 and said[0].startswith(
            'ignoring "%s" in QUORVANE_ALLOWED_ORIGINS: ' % contract.printable(entry, 100)), said
        assert why in said[0]


def test_null_and_the_wildcard_are_never_allowed_origins():
    origins = contract.allowed_origins(
        {contract.ORIGINS_VARIABLE: "null, *,http://app.example:5173  https://b.example"})
    assert origins == {"http://app.example:5173", "https://b.example"}
    gate = contract.Gate(TOKEN, PORT, origins)
    for origin in (b"null", b"*"):
        assert gate.check(b"GET", b"/x", b"", [HOST, (b"Origin", origin), BEARER]).status == 403


def cors_of(decision):
    return {n.lower(): v for n, v in decision.headers}


def test_preflight_of_the_application_allows_what_a_web_view_sends():
    d = gate().check(b"OPTIONS", b"/notes/1", b"", [
        HOST, (b"Origin", APP), (b"Access-Control-Request-Method", b"PUT"),
        (b"Access-Control-Request-Headers", b"content-type, authorization")])
    assert d.status == 204
    h = cors_of(d)
    assert h[b"access-control-allow-origin"] == APP
    assert h[b"vary"] == b"Origin"
    methods = {m.strip() for m in h[b"access-control-allow-methods"].split(b",")}
    assert {b"GET", b"POST", b"PUT", b"PATCH", b"DELETE"} <= methods
    allowed = {m.strip().lower() for m in h[b"access-control-allow-headers"].split(b",")}
    assert {b"authorization", b"content-type"} <= allowed
    assert b"*" not in h.values()


@pytest.mark.parametrize("origin", [b"http://evil.example", b"null", b"http://app.example:5174"])
def test_preflight_of_another_origin_gets_nothing(origin):
    d = gate().check(b"OPTIONS", b"/notes", b"", [
        HOST, (b"Origin", origin), (b"Access-Control-Request-Method", b"DELETE")])
    assert d.status == 403
    assert not any(n.startswith(b"access-control-") for n, _ in d.headers)


def test_the_applications_origin_gets_cors_on_every_answer():
    for headers, status in (([HOST, (b"Origin", APP)], 401),
                            ([HOST, (b"Origin", APP), BEARER], None)):
        d = gate().check(b"GET", b"/notes", b"", headers)
        assert d.status == status
        assert cors_of(d)[b"access-control-allow-origin"] == APP


def test_health_proof_without_and_with_the_token():
    query = b"nonce=" + NONCE.encode()
    expected = proof.proof(TOKEN, PORT, NONCE)
    # Without the token: the proof and nothing else, after the Host check.
    d = gate().check(b"GET", b"/health", query, [HOST])
    assert (d.status, d.body) == (200, {"proof": expected})
    assert gate().check(b"GET", b"/health", query, [(b"Host", b"evil")]).status == 403
    assert gate().check(b"GET", b"/health", query,
                        [HOST, (b"Origin", b"http://evil")]).status == 403
    # Without the token and without a valid nonce: 401.
    for q in (b"", b"nonce=short"):
        assert gate().check(b"GET", b"/health", q, [HOST]).status == 401
    assert gate().check(b"POST", b"/health", query, [HOST]).status == 401
    # With the token: the health and the proof; a bad nonce is a 400.
    d = gate().check(b"GET", b"/health", query, [HOST, BEARER])
    assert d.body == {"status": "ok", "pid": os.getpid(), "proof": expected}
    assert gate().check(b"GET", b"/health", b"nonce=short", [HOST, BEARER]).status == 400


def test_shutdown_only_with_the_token():
    assert gate().check(b"POST", b"/shutdown", b"", [HOST, BEARER]).shutdown
    d = gate().check(b"POST", b"/shutdown", b"", [HOST, (b"Origin", b"http://evil"),
                                                   (b"Content-Type", b"text/plain")])
    assert (d.status, d.shutdown) == (403, False)


def test_application_cors_headers_are_stripped():
    assert contract.strip_cors([(b"Access-Control-Allow-Origin", b"*"), (b"x-a", b"1"),
                                (b"access-control-allow-credentials", b"true")]) == [(b"x-a", b"1")]


@pytest.mark.parametrize("text, logged", [
    ("/health?token=SECRET", "/health?..."),
    ('/health?a=1"token=SECRET', "/health?..."),
    ("/health?a=1'token=SECRET", "/health?..."),
    ("/h?a=<b>\x1fSECRET\x85x", "/h?..."),
    ("GET /?token=SECRET HTTP/1.0 extra", "GET /?... HTTP/1.0 extra"),
    ("\x1b]0;owned\x07", "\\x1b]0;owned\\x07"),
    ("back\\slash \u00e9\u20ac", "back\\\\slash \\xe9\\u20ac"),
    (b"bytes\xff", "bytes\\xff"),
])
def test_printable_escapes_and_redacts(text, logged):
    assert contract.printable(text) == logged


def test_printable_is_bounded():
    assert len(contract.printable("\x00" * 10_000)) <= contract.LOGGED_LIMIT + 3


def read_lines(fd):
    os.set_blocking(fd, False)
    try:
        return os.read(fd, 1 << 20).decode().splitlines()
    except BlockingIOError:
        return []


def test_log_rate_limit_then_the_count():
    r, w = os.pipe()
    log = contract.Log(fd=w)
    for i in range(25):
        log.limited("refused %d" % i)
    log.flush()
    lines = read_lines(r)
    assert lines == ["backend: refused %d" % i for i in range(20)] + [
        "backend: 5 more line(s) about requests were not logged"]
    log.flush()
    assert read_lines(r) == []


# --- files ---------------------------------------------------------------

@pytest.fixture
def data_dir(tmp_path):
    (tmp_path / ".run").mkdir(mode=0o700)
    return tmp_path


def claim(data_dir):
    said = []
    run, code = contract.claim(str(data_dir), said.append)
    return run, code, said


def test_leftovers_are_removed_once_the_lock_is_held(data_dir):
    run_dir = data_dir / ".run"
    (run_dir / "backend.json").write_text('{"pid": 1}')
    (run_dir / ".backend.json.2.tmp").write_text("half")
    (run_dir / (".backend.json.%d.tmp" % os.getpid())).symlink_to(data_dir / "target")
    (run_dir / "other").write_text("kept")
    run, code, said = claim(data_dir)
    assert (code, said) == (0, [])
    assert sorted(os.listdir(run_dir)) == ["backend.lock", "other"]
    assert not (data_dir / "target").exists()
    run.announce(PORT, TOKEN)
    body = json.loads((run_dir / "backend.json").read_text())
    assert body == {"contract": 3, "pid": os.getpid(), "port": PORT, "token": TOKEN}
    assert os.stat(run_dir / "backend.json").st_mode & 0o777 == 0o600
    run.withdraw()
    assert not (run_dir / "backend.json").exists()


def test_a_hard_link_in_run_to_a_file_of_the_users_is_removed_not_truncated(data_dir):
    """What another user of a group that could write .run may link there
    where the kernel lets anyone link any file: the lock must not truncate
    the user's file, nor the announcement write through it."""
    kept = {}
    for name in ("backend.lock", ".backend.json.%d.tmp" % os.getpid()):
        elsewhere = data_dir / ("precious-" + name)
        elsewhere.write_text("the user's own data\n")
        os.link(elsewhere, data_dir / ".run" / name)
        kept[elsewhere] = name
    run, code, said = claim(data_dir)
    assert code == 0, said
    run.announce(PORT, TOKEN)
    for elsewhere in kept:
        assert elsewhere.read_text() == "the user's own data\n"
        assert elsewhere.stat().st_nlink == 1
    assert len(said) == 1 and said[0].startswith(
        "removed what other users left in %s: " % (data_dir / ".run")), said
    assert sorted(said[0].rsplit(": ", 1)[1].split(", ")) == sorted(kept.values())


def test_leftovers_stay_while_another_backend_holds_the_lock(data_dir):
    first, code, _ = claim(data_dir)
    assert code == 0
    first.announce(PORT, TOKEN)
    second, code, said = claim(data_dir)
    assert (second, code) == (None, contract.EXIT_ALREADY_RUNNING)
    assert said == ["another backend (pid %d) already serves this data directory; not starting"
                    % os.getpid()]
    assert (data_dir / ".run" / "backend.json").exists()


def plant_link(path):
    path.symlink_to(path.parent / "elsewhere")


def plant_dir(path):
    path.mkdir()


def plant_fifo(path):
    os.mkfifo(path)


@pytest.mark.parametrize("plant, says", [
    (plant_link, "cannot open %s: Too many levels of symbolic links; not starting"),
    (plant_dir, "cannot open %s: Is a directory; not starting"),
    (plant_fifo, "cannot use %s: not a regular file; not starting"),
])
def test_planted_lock_gives_one_line_and_exit_1(data_dir, plant, says):
    lock = data_dir / ".run" / "backend.lock"
    plant(lock)
    run, code, said = claim(data_dir)
    assert (run, code) == (None, 1)
    assert said == [says % lock]


def test_planted_lock_the_backend_may_not_open():
    """Run as uid 65534, since root opens any file."""
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        pytest.skip("needs root and setpriv to run the claim as uid 65534")
    top = tempfile.mkdtemp()
    try:
        os.chmod(top, 0o755)
        run_dir = os.path.join(top, ".run")
        os.mkdir(run_dir, 0o700)
        lock = os.path.join(run_dir, "backend.lock")
        open(lock, "w").close()
        os.chmod(lock, 0)
        for path in (top, run_dir, lock):
            os.chown(path, 65534, 65534)
        # A copy of the package that uid 65534 can read, wherever the
        # checkout is.
        src = os.path.join(top, "src")
        shutil.copytree(os.path.dirname(contract.__file__),
                        os.path.join(src, "quorvane_backend_sidecar"))
        os.chmod(src, 0o755)
        result = subprocess.run(
            ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
             sys.executable, "-c",
             "import sys; from quorvane_backend_sidecar import contract as c; "
             "r, code = c.claim(sys.argv[1], print); sys.exit(code)", top],
            env={"PYTHONPATH": src, "PATH": os.environ.get("PATH", "/usr/bin")},
            capture_output=True, text=True, timeout=60)
        assert (result.returncode, result.stderr) == (1, "")
        assert result.stdout == "cannot open %s: Permission denied; not starting\n" % lock
    finally:
        shutil.rmtree(top)


def test_data_directory_must_be_absolute():
    assert contract.data_directory({"QUORVANE_DATA_DIR": "/d"}) == "/d"
    for env in ({}, {"QUORVANE_DATA_DIR": ""}, {"QUORVANE_DATA_DIR": "data"}):
        with pytest.raises(contract.Refused):
            contract.data_directory(env)


def test_log_count_comes_before_the_first_line_of_the_next_period():
    r, w = os.pipe()
    log = contract.Log(fd=w, burst=2, period=0.05)
    for i in range(4):
        log.limited("refused %d" % i)
    import time
    time.sleep(0.06)
    log.limited("refused 4")
    assert read_lines(r)[-2:] == ["backend: 2 more line(s) about requests were not logged",
                                  "backend: refused 4"]


def test_a_pid_that_cannot_be_written_into_the_lock_gives_one_line(data_dir):
    # A full disk, here a file size limit of 0 (with SIGXFSZ ignored, the
    # write fails with EFBIG): one line, not a traceback.
    src = os.path.dirname(os.path.dirname(contract.__file__))
    result = subprocess.run(
        [sys.executable, "-c",
         "import resource, signal, sys\n"
         "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
         "resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0))\n"
         "from quorvane_backend_sidecar import contract as c\n"
         "r, code = c.claim(sys.argv[1], print)\n"
         "sys.exit(code)", str(data_dir)],
        env={"PYTHONPATH": src, "PATH": os.environ.get("PATH", "/usr/bin")},
        capture_output=True, text=True, timeout=60)
    lock = data_dir / ".run" / "backend.lock"
    assert (result.returncode, result.stderr) == (1, "")
    assert result.stdout == ("cannot write this backend's pid into %s: File too large; "
                             "not starting\n" % lock)
