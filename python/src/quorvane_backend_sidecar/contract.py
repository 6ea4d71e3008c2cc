"""What a backend behind the launcher promises the application, standard
library only, usable from any framework:

- one backend per data directory: an exclusive lock on
  <data>/.run/backend.lock for the backend's whole life;
- the announcement <data>/.run/backend.json, {"contract", "pid", "port",
  "token"}, mode 0600, written and removed only while the lock is held;
- a fresh secret per launch, and the checks every request passes (`Gate`):
  one Host, of 127.0.0.1 or localhost; no Origin but the application's own;
  "Authorization: Bearer <token>"; the CORS answers for the application's
  web view;
- single-use tickets that let a page open an EventSource or a WebSocket,
  which cannot send the token: issued by POST /.quorvane/ticket, taken by
  the `Gate` (see `streams`);
- log lines that no client can fill with control characters, secrets or
  volume (`Log`, `printable`).

The decisions are pure functions of their input (`Gate.check`,
`printable`); the I/O is in `RunDir` and `Log`.
"""

from __future__ import annotations

import errno
import fcntl
import json
import os
import re
import signal
import stat
import threading
import time
from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import Any

from . import proof as _proof
from . import streams as _streams

# The version of backend.json's form and of the rules behind it: 3 has
# the tickets that open a page's EventSource and WebSocket.
CONTRACT_VERSION = 3
# A second backend for a data directory that already has one exits with it.
EXIT_ALREADY_RUNNING = 3
# Origins (scheme://host[:port]) that may call the API from a web page,
# separated by commas or spaces; set by the application for the launcher,
# which passes it on. Empty by default: no page may.
ORIGINS_VARIABLE = "QUORVANE_ALLOWED_ORIGINS"
# An orderly stop ends the backend within this many seconds, whatever its
# clients do; a request still running then is cut off, its connection closed.
STOP_DEADLINE = 2.0
# Open connections at once; more are closed (or refused with 503) at once.
MAX_CONNECTIONS = 64
# The largest request body either server takes, in bytes (`max_body=` of
# `runner.run` and `stdlib_server.run` changes it); a larger one gets 413
# before the application reads it. Uploads the size of a photo or a
# document pass; it is also uvicorn's own bound for one WebSocket message,
# which the runner sets to the same figure.
MAX_BODY = 16 << 20
# Longest piece of a request that reaches the log, in characters.
LOGGED_LIMIT = 200
# Lines a client can cause, per period; the rest are counted.
LOG_BURST = 20
LOG_PERIOD = 60.0

ANNOUNCEMENT = "backend.json"
LOCK = "backend.lock"
_TEMP_PREFIX = "." + ANNOUNCEMENT + "."
_TEMP_SUFFIX = ".tmp"

# What the application's web view sends to a JSON API.
CORS_METHODS = b"GET, POST, PUT, PATCH, DELETE"
CORS_HEADERS = b"Authorization, Content-Type"
CORS_MAX_AGE = b"600"

Headers = list[tuple[bytes, bytes]]


class Refused(Exception):
    """The backend cannot start; the message is the one log line."""


class AlreadyRunning(Refused):
    def __init__(self, holder: str) -> None:
        super().__init__("another backend (pid %s) already serves this data directory; "
                         "not starting" % holder)


# A query runs from "?" to the end of the word, whatever it holds: quotes,
# brackets and escapes included. Only a space ends a request target. The
# patterns here are compiled at their first use (re keeps them), not at
# import on the way to ready.
_QUERY = r"\?[^ ]*"


def printable(text: str | bytes, limit: int = LOGGED_LIMIT) -> str:
    """`text` as ASCII without control characters, cut to about `limit`
    characters, and without the query of any URL in it (no place for a
    secret, but a client may put one there): safe to put in a log line."""
    if isinstance(text, bytes):
        text = text.decode("latin-1")
    text = re.sub(_QUERY, "?...", text)
    out = []
    size = 0
    for ch in text:
        code = ord(ch)
        if ch == "\\":
            piece = "\\\\"
        elif 0x20 <= code < 0x7F:
            piece = ch
        elif code <= 0xFF:
            piece = "\\x%02x" % code
        else:
            piece = "\\u%04x" % code if code <= 0xFFFF else "\\U%08x" % code
        if size + len(piece) > limit:
            out.append("...")
            break
        out.append(piece)
        size += len(piece)
    return "".join(out)


def request_line(method: str | bytes, path: str | bytes, status: int | str,
                 reason: str | None = None) -> str:
    """The log line for a request: method and path, shortened and escaped."""
    line = "%s %s %s" % (printable(method or "-", 16), printable(path or ""), status)
    return line if reason is None else "%s (%s)" % (line, reason)


class Log:
    """Lines for the sidecar log, each written whole with one write: the log
    is shared with the launcher, and standard output may be a file.
    `limited` lines, the ones a client can cause, come at a bounded rate:
    `burst` per `period`, and then one line with the count of the rest, when
    the period is over or the backend stops (`flush`)."""

    def __init__(self, prefix: str = "backend: ", fd: int = 1, burst: int = LOG_BURST,
                 period: float = LOG_PERIOD) -> None:
        self._prefix = prefix
        self._fd = fd
        self._lock = threading.Lock()
        self._burst = burst
        self._period = period
        self._window: float | None = None
        self._count = 0
        self._dropped = 0

    def __call__(self, message: str) -> None:
        data = (self._prefix + message + "\n").encode("utf-8", "replace")
        with self._lock:
            try:
                while data:
                    data = data[os.write(self._fd, data):]
            except OSError:
                pass  # nowhere to log to; the service itself goes on

    def limited(self, message: str) -> None:
        now = time.monotonic()
        with self._lock:
            if self._window is None or now - self._window >= self._period:
                dropped, self._dropped = self._dropped, 0
                self._window, self._count = now, 0
            else:
                dropped = 0
            self._count += 1
            if self._count > self._burst:
                self._dropped += 1
                return
        self._say_dropped(dropped)
        self(message)

    def flush(self) -> None:
        """Writes the count of the lines not written, if any."""
        with self._lock:
            dropped, self._dropped = self._dropped, 0
        self._say_dropped(dropped)

    def _say_dropped(self, dropped: int) -> None:
        if dropped:
            self("%d more line(s) about requests were not logged" % dropped)


def error_line(what: str, error: BaseException) -> str:
    """One line for an exception in the author's code: `what`, its type,
    message and innermost frame, escaped; enough to find a 500's cause.
    `what` is fit for the log already (the package's own words, or a
    request_line), and escaped a second time its backslashes would
    double."""
    import traceback
    frames = traceback.extract_tb(error.__traceback__)
    where = ""
    if frames:
        f = frames[-1]
        where = " at %s:%s in %s" % (f.filename, f.lineno, f.name)
    return "%s: %s" % (what, printable("%s: %s%s" % (type(error).__name__, error, where), 400))


class RunDir:
    """<data>/.run, opened so that links and files planted by others cannot
    redirect what the backend writes there."""

    def __init__(self, data_dir: str) -> None:
        flags = os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC
        where = os.path.join(data_dir, ".run")
        try:
            data_fd = os.open(data_dir, flags)
            try:
                try:
                    os.mkdir(".run", 0o700, dir_fd=data_fd)
                except FileExistsError:
                    pass
                self._fd = os.open(".run", flags | os.O_NOFOLLOW, dir_fd=data_fd)
            finally:
                os.close(data_fd)
        except OSError as e:
            raise Refused("cannot open %s: %s; not starting" % (where, e.strerror or e)) from None
        st = os.fstat(self._fd)
        if st.st_uid != os.geteuid():
            raise Refused("%s belongs to uid %d, not to this backend's uid %d; not starting"
                          % (where, st.st_uid, os.geteuid()))
        if st.st_mode & stat.S_IWOTH:
            raise Refused("%s may be written by other users (mode %04o); not starting"
                          % (where, stat.S_IMODE(st.st_mode)))
        if stat.S_IMODE(st.st_mode) != 0o700:
            try:
                os.fchmod(self._fd, 0o700)
            except OSError as e:  # a read-only file system, say
                raise Refused("cannot make %s private (mode 0700): %s; not starting"
                              % (where, e.strerror or e)) from None
        self.path = where
        self._lock_fd: int | None = None
        self._announced = False
        self.removed = self._remove_foreign()

    def _remove_foreign(self) -> list[str]:
        """Entries of .run that are not this user's: planted while it could
        be written by the group (made 0775 under umask 002 before it was made
        0700), such as a lock file that another user holds and whose pid
        they chose, or a hard link to one of this user's own files, which
        the lock would truncate (where the kernel lets anyone link any
        file: fs.protected_hardlinks=0). Never locked or read: removed, now
        that no one else can add one. Their names, escaped."""
        removed: list[str] = []
        try:
            names = os.listdir(self._fd)
        except OSError:
            return removed
        for name in names:
            try:
                st = os.stat(name, dir_fd=self._fd, follow_symlinks=False)
            except OSError:
                continue
            # What the backend makes here has one link: a file of this
            # user's with more is also somewhere else.
            if st.st_uid == os.geteuid() and (stat.S_ISDIR(st.st_mode) or st.st_nlink == 1):
                continue
            try:
                if stat.S_ISDIR(st.st_mode):
                    os.rmdir(name, dir_fd=self._fd)
                else:
                    os.unlink(name, dir_fd=self._fd)
            except OSError:
                continue  # a directory with contents: the lock's checks refuse it by name
            removed.append(printable(name, 64))
        return removed

    def lock(self) -> None:
        """Takes the data directory for this process, or raises
        AlreadyRunning, or Refused when the lock file is not a file this
        backend can lock (a link, a directory, a FIFO, another's file). The
        kernel releases the lock when the process ends, however it ends; the
        descriptor is close-on-exec, and a process forked from this one
        closes it at once, or the lock would outlive us."""
        where = "%s/%s" % (self.path, LOCK)
        try:
            # O_NONBLOCK: a FIFO planted there must not hold the start.
            fd = os.open(LOCK, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK
                         | os.O_CLOEXEC, 0o600, dir_fd=self._fd)
        except OSError as e:
            raise Refused("cannot open %s: %s; not starting" % (where, e.strerror or e)) from None
        try:
            st = os.fstat(fd)
            if not stat.S_ISREG(st.st_mode):
                raise Refused("cannot use %s: not a regular file; not starting" % where)
            # Only .run's own user adds entries now: one of another user
            # here is root's, and its pid is not this user's to report.
            if st.st_uid != os.geteuid():
                raise Refused("cannot use %s: it belongs to uid %d; not starting"
                              % (where, st.st_uid))
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError as e:
                if e.errno not in (errno.EWOULDBLOCK, errno.EAGAIN):
                    raise Refused("cannot lock %s: %s; not starting"
                                  % (where, e.strerror)) from None
                holder = os.pread(fd, 32, 0).decode("ascii", "replace").strip()
                raise AlreadyRunning(holder if holder.isdigit() else "unknown") from None
            # The lock cannot say who holds it; the file can.
            try:
                os.ftruncate(fd, 0)
                os.pwrite(fd, b"%d\n" % os.getpid(), 0)
            except OSError as e:  # a full disk, say
                raise Refused("cannot write this backend's pid into %s: %s; not starting"
                              % (where, e.strerror or e)) from None
        except BaseException:
            os.close(fd)
            raise
        self._lock_fd = fd
        _close_in_forked_children(fd)
        self._remove_stale()

    def _remove_stale(self) -> None:
        """What a backend before us left behind when it was killed: its
        announcement and its temporary files. Under the lock no other writer
        exists, so each of them is stale; a temporary file left by a pid
        that is ours now (pid 2 of every PID namespace, say) would otherwise
        block every later start."""
        try:
            names = os.listdir(self._fd)
        except OSError:
            return
        for name in names:
            if name == ANNOUNCEMENT or (name.startswith(_TEMP_PREFIX)
                                        and name.endswith(_TEMP_SUFFIX)):
                try:
                    os.unlink(name, dir_fd=self._fd)
                except OSError:
                    pass  # a directory, say: the write below reports it

    def announce(self, port: int, token: str) -> None:
        """backend.json through a temporary file of mode 0600 from the start
        and a rename, so that a reader sees no file or the whole one. Raises
        Refused, with the temporary file removed, when it fails."""
        if self._lock_fd is None:
            raise RuntimeError("announce() before lock()")
        temp = "%s%d%s" % (_TEMP_PREFIX, os.getpid(), _TEMP_SUFFIX)
        where = "%s/%s" % (self.path, ANNOUNCEMENT)
        data = (json.dumps({"contract": CONTRACT_VERSION, "pid": os.getpid(), "port": port,
                            "token": token}) + "\n").encode()
        try:
            fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                         0o600, dir_fd=self._fd)
        except OSError as e:
            raise Refused("cannot write %s: %s (%s); not starting"
                          % (where, e.strerror, temp)) from None
        try:
            try:
                while data:
                    data = data[os.write(fd, data):]
            finally:
                os.close(fd)
            os.replace(temp, ANNOUNCEMENT, src_dir_fd=self._fd, dst_dir_fd=self._fd)
        except OSError as e:
            try:
                os.unlink(temp, dir_fd=self._fd)
            except OSError:
                pass
            raise Refused("cannot write %s: %s; not starting" % (where, e.strerror)) from None
        self._announced = True

    def withdraw(self) -> None:
        """Removes backend.json. Only this process writes it while it holds
        the lock, so the file is its own. Safe to call more than once, and
        from a signal handler's thread."""
        if self._announced:
            self._announced = False
            try:
                os.unlink(ANNOUNCEMENT, dir_fd=self._fd)
            except OSError:
                pass


# The lock descriptors of this process, with the file each must name:
# (device, inode) by descriptor.
_LOCKS: dict[int, tuple[int, int]] = {}


def _close_locks_in_child() -> None:
    for fd, (dev, ino) in _LOCKS.items():
        try:
            st = os.fstat(fd)
            if (st.st_dev, st.st_ino) == (dev, ino):
                os.close(fd)
        except OSError:
            pass
    _LOCKS.clear()


def _close_in_forked_children(fd: int) -> None:
    """A forked child (a pool's worker, say) shares the lock's open file,
    and an flock lasts until the last descriptor of it closes: a worker
    that outlived a killed backend would keep every later launch out. So
    every child forked through Python closes its copy first thing, if the
    descriptor still names the lock file (it may have been closed and its
    number reused since, in a process that locked more than once)."""
    if not _LOCKS:
        os.register_at_fork(after_in_child=_close_locks_in_child)
    st = os.fstat(fd)
    _LOCKS[fd] = (st.st_dev, st.st_ino)


def data_directory(environ: Mapping[str, str]) -> str:
    """QUORVANE_DATA_DIR; Refused when it is not set or not absolute. A
    relative one means the launcher's working directory, which the backend
    does not know: it runs in its own."""
    data_dir = environ.get("QUORVANE_DATA_DIR", "")
    if not data_dir:
        raise Refused("QUORVANE_DATA_DIR is not set")
    if not os.path.isabs(data_dir):
        raise Refused("QUORVANE_DATA_DIR must be an absolute path, got %r" % data_dir)
    return data_dir


def claim(data_dir: str, log: Log) -> tuple[RunDir | None, int]:
    """The data directory's .run, locked for this process: (RunDir, 0), or
    (None, exit code) after one log line saying why not."""
    try:
        run = RunDir(data_dir)
        if run.removed:
            log("removed what other users left in %s: %s" % (run.path, ", ".join(run.removed)))
        run.lock()
    except AlreadyRunning as e:
        log(str(e))
        return None, EXIT_ALREADY_RUNNING
    except Refused as e:
        log(str(e))
        return None, 1
    return run, 0


def announce(run: RunDir, port: int, token: str, log: Log) -> bool:
    """Announces the backend in `run` and logs that it listens: True; or
    False after the one line saying why it cannot."""
    try:
        run.announce(port, token)
    except Refused as e:
        log(str(e))
        return False
    log("listening on 127.0.0.1:%d (pid %d)" % (port, os.getpid()))
    return True


def stopped_line(cut_off: int, ended: int = 0, killed: int = 0) -> str:
    """The last line of a stop: the requests cut off, the processes the
    backend started that were still there (sent SIGTERM), and those of
    them that had to be killed."""
    parts = []
    if cut_off:
        parts.append("%d request(s) cut off" % cut_off)
    if ended:
        parts.append("%d process(es) sent SIGTERM" % ended)
    if killed:
        parts.append("%d killed" % killed)
    return "stopped; " + ", ".join(parts) if parts else "stopped"


STOP_SIGNALS = (signal.SIGTERM, signal.SIGINT)


def _no_action(signum: int, frame: object) -> None:
    pass


def ignore_stop_signals() -> None:
    """Once a stop has begun, further SIGTERM and SIGINT change nothing, up
    to the process's very end: blocked in the calling thread (the main
    one) and caught by a handler that does nothing. Otherwise the default
    action could return behind the backend's back (asyncio puts it back
    when its loop closes) and a late signal would end the backend by that
    signal, which the launcher reports as exit code 1. Caught, not
    ignored: a program started from here on (by the lifespan shutdown, an
    exit handler) would keep an ignored SIGTERM across its exec, and the
    stop could not end it the gentle way; a caught one is at its default
    there. The package's threads started from here on unblock them
    (`_process.start_thread`)."""
    signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    for sig in STOP_SIGNALS:
        signal.signal(sig, _no_action)


def new_token() -> str:
    """32 random bytes, as 64 hex digits."""
    # What secrets.token_hex(32) does, without importing secrets (and hmac
    # and random with it) before the backend is ready.
    return os.urandom(32).hex()


# The ports a browser leaves out of an origin it sends.
_DEFAULT_PORTS = {"http": "80", "https": "443"}
_SCHEME = r"[A-Za-z][A-Za-z0-9+.-]*\Z"


def origin_of(entry: str) -> tuple[str | None, str]:
    """An entry of QUORVANE_ALLOWED_ORIGINS as a browser sends it in
    `Origin` (scheme and host in lower case, no trailing "/", no default
    port): (origin, ""); or (None, why) for an entry that can never match
    one, or must not. Pure."""
    if entry == "*":
        return None, "a wildcard would let every web page call the API"
    if entry.lower() == "null":
        return None, ("null is the origin of sandboxed frames and local files, "
                      "which any web page can make")
    scheme, sep, rest = entry.partition("://")
    if not sep or not re.match(_SCHEME, scheme):
        return None, "an origin is scheme://host[:port]"
    end = len(rest)
    for mark in "/?#":
        if mark in rest:
            end = min(end, rest.index(mark))
    authority, tail = rest[:end], rest[end:]
    path = re.split(r"[?#]", tail, maxsplit=1)[0]
    if path not in ("", "/"):
        return None, "an origin has no path"
    if "?" in tail.split("#", 1)[0]:
        return None, "an origin has no query"
    if "#" in tail:
        return None, "an origin has no fragment"
    if "@" in authority:
        return None, "an origin has no user name"
    if authority.startswith("["):
        close = authority.find("]")
        host, port_part = authority[:close + 1], authority[close + 1:]
        if close < 0 or port_part and not port_part.startswith(":"):
            return None, "an origin is scheme://host[:port]"
        port = port_part[1:] or None
    else:
        host, _, port_text = authority.partition(":")
        port = port_text or None  # "host:" is the default port, as in a URL
    if not host:
        return None, "an origin names a host"
    if not host.isascii():
        return None, "a browser sends a host that is not ASCII in its xn-- form"
    if port is not None:
        if not port.isdigit() or not 0 < int(port) < 65536:
            return None, "the port is not a number from 1 to 65535"
        port = str(int(port))
    scheme = scheme.lower()
    if port == _DEFAULT_PORTS.get(scheme):
        port = None
    return "%s://%s%s" % (scheme, host.lower(), "" if port is None else ":" + port), ""


def allowed_origins(environ: Mapping[str, str],
                    log: Callable[[str], None] | None = None) -> frozenset[str]:
    """The application's origins, each as a browser sends it (see
    `origin_of`); an entry that can never match one, or must not, is left
    out with one line to `log` naming it and why."""
    origins = set()
    for entry in environ.get(ORIGINS_VARIABLE, "").replace(",", " ").split():
        origin, why = origin_of(entry)
        if origin is not None:
            origins.add(origin)
        elif log is not None:
            log('ignoring "%s" in %s: %s' % (printable(entry, 100), ORIGINS_VARIABLE, why))
    return frozenset(origins)


class Decision:
    """What the contract makes of a request. `status` None: the author's
    application answers, with `headers` (CORS) added to its reply.
    Otherwise the contract answers at once with `status`, `headers` and
    `body` (JSON, or nothing when None); `reason` says why it refused, and
    `shutdown` asks the backend to stop once the reply is out."""
    # A plain class: a dataclass takes a millisecond to define, before the
    # backend is ready.
    __slots__ = ("status", "headers", "body", "reason", "shutdown")

    def __init__(self, status: int | None, headers: Headers | None = None,
                 body: dict[str, Any] | None = None, reason: str | None = None,
                 shutdown: bool = False) -> None:
        self.status = status
        self.headers: Headers = [] if headers is None else headers
        self.body = body
        self.reason = reason
        self.shutdown = shutdown

    @property
    def refused(self) -> bool:
        return self.status is not None and self.status >= 400


# Headers that must come once: with two, one part of a chain of proxies and
# servers may read the first and another the last.
_SINGLE = (b"host", b"origin", b"authorization")


def _query_value(query: bytes, name: bytes) -> bytes | None:
    for part in query.split(b"&"):
        key, _, value = part.partition(b"=")
        if key == name:
            from urllib.parse import unquote_to_bytes
            return unquote_to_bytes(value.replace(b"+", b" "))
    return None


class Gate:
    """The checks every request passes before it reaches a route, and the
    contract's own endpoints (GET /health, POST /shutdown, and everything
    under /.quorvane/: POST /.quorvane/ticket), decided on the raw bytes of
    the request as the server received them. A request that carries a
    ticket (`streams`) instead of the token uses it up here."""

    def __init__(self, token: str, port: int, origins: Iterable[str]) -> None:
        self.token = token
        self.tickets = _streams.Tickets()
        self.port = port
        self._token = token.encode("ascii")
        self._hosts = frozenset((b"127.0.0.1", b"localhost",
                                 b"127.0.0.1:%d" % port, b"localhost:%d" % port))
        self._origins = frozenset(o.encode("latin-1", "replace") for o in origins)

    def check(self, method: bytes, path: bytes, query: bytes,
              headers: Sequence[tuple[bytes, bytes]], websocket: bool = False) -> Decision:
        """`path` is the request target's path as received (without the
        query), `headers` every header with its name in any case."""
        single: dict[bytes, bytes] = {}
        for name, value in headers:
            name = name.lower()
            if name in _SINGLE:
                if name in single:
                    return Decision(400, body={"error": "bad request"},
                                    reason="more than one %s header" % name.decode())
                single[name] = value
        # Only a path: an absolute target names a host of its own, which
        # one server reads instead of the Host header and another does not.
        if not path.startswith(b"/"):
            return Decision(400, body={"error": "bad request"}, reason="not an origin-form target")
        # A page whose name was pointed at 127.0.0.1 (DNS rebinding) sends
        # its own name as Host: refused with or without the token.
        host = single.get(b"host")
        if host is None or host.strip().lower() not in self._hosts:
            return Decision(403, body={"error": "forbidden"}, reason="Host")
        cors: Headers = []
        origin = single.get(b"origin")
        if origin is not None:
            if origin not in self._origins:
                return Decision(403, body={"error": "forbidden"},
                                reason="Origin %s not allowed" % printable(origin, 100))
            cors = [(b"access-control-allow-origin", origin), (b"vary", b"Origin")]
            # The preflight carries no credentials by design, and changes nothing.
            if (not websocket and method == b"OPTIONS"
                    and any(n.lower() == b"access-control-request-method" for n, _ in headers)):
                return Decision(204, cors + [(b"access-control-allow-methods", CORS_METHODS),
                                             (b"access-control-allow-headers", CORS_HEADERS),
                                             (b"access-control-max-age", CORS_MAX_AGE)])
        nonce_bytes = _query_value(query, b"nonce") if path == b"/health" else None
        nonce = None
        if nonce_bytes is not None:
            text = nonce_bytes.decode("latin-1")
            nonce = text if _proof.valid_nonce(text) else None
        if not self._has_token(single.get(b"authorization")):
            # A proof asked for before the token is sent: a client that
            # does not yet trust this listener keeps the token to itself.
            if not websocket and method == b"GET" and nonce is not None:
                return Decision(200, cors, {"proof": _proof.proof(self.token, self.port, nonce)})
            ticket = _query_value(query, _streams.TICKET_PARAMETER)
            if ticket is not None:
                accept = b", ".join(v for n, v in headers if n.lower() == b"accept")
                why = self.tickets.take(ticket, path,
                                        _streams.kind_of(method, accept or None, websocket),
                                        origin)
                if why is None:
                    return Decision(None, cors)
                return Decision(403, cors, {"error": "forbidden"}, why)
            return Decision(401, cors + [(b"www-authenticate", b"Bearer")],
                            {"error": "unauthorized"}, "no valid token")
        if path.startswith(_streams.RESERVED_PREFIX):
            return self._reserved(method, path, query, origin, cors)
        if websocket:
            return Decision(None, cors)
        if path == b"/health" and method == b"GET":
            body: dict[str, Any] = {"status": "ok", "pid": os.getpid()}
            if nonce_bytes is not None:
                if nonce is None:
                    return Decision(400, cors, {"error": "bad nonce"}, "bad nonce")
                body["proof"] = _proof.proof(self.token, self.port, nonce)
            return Decision(200, cors, body)
        if path == b"/shutdown" and method == b"POST":
            return Decision(200, cors, {"status": "stopping"}, shutdown=True)
        return Decision(None, cors)

    def _reserved(self, method: bytes, path: bytes, query: bytes, origin: bytes | None,
                  cors: Headers) -> Decision:
        """The contract's endpoints under /.quorvane/, for a request with
        the token."""
        if path != _streams.TICKET_PATH:
            return Decision(404, cors, {"error": "not found"}, "no such contract endpoint")
        if method != b"POST":
            return Decision(405, cors + [(b"allow", b"POST")], {"error": "method not allowed"},
                            "a ticket is asked for with POST")
        asked = _streams.ticket_request(_query_value(query, b"kind"), _query_value(query, b"path"))
        if isinstance(asked, str):
            return Decision(400, cors, {"error": asked}, asked)
        kind, stream_path = asked
        ticket = self.tickets.issue(stream_path, kind, origin)
        if ticket is None:
            return Decision(429, cors, {"error": "too many tickets"},
                            "%d tickets outstanding" % self.tickets.limit)
        return Decision(200, cors + [(b"cache-control", b"no-store")],
                        {"ticket": ticket, "expires_in": self.tickets.lifetime})

    def _has_token(self, authorization: bytes | None) -> bool:
        if authorization is None:
            return False
        scheme, _, given = authorization.strip().partition(b" ")
        # Bytes on both sides: compare_digest refuses non-ASCII text.
        import hmac
        return scheme.lower() == b"bearer" and hmac.compare_digest(given.strip(), self._token)


def body_too_large(max_body: int, cors: Headers) -> Decision:
    """The answer to a request whose body is over `max_body` bytes."""
    return Decision(413, list(cors), {"error": "body too large"},
                    "body over %d bytes" % max_body)


def reply_body(decision: Decision) -> bytes:
    return b"" if decision.body is None else json.dumps(decision.body).encode() + b"\n"


def strip_cors(headers: Iterable[tuple[bytes, bytes]]) -> Headers:
    """An application's reply headers without the CORS ones: the contract
    alone says which page may read a reply."""
    return [(n, v) for n, v in headers if not n.lower().startswith(b"access-control-")]
