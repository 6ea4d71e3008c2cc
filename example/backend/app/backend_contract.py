"""What a backend behind the launcher promises the application, in one
standard-library file that any framework can use:

- one backend per data directory: an exclusive lock on
  <data>/.run/backend.lock for the backend's whole life;
- the announcement <data>/.run/backend.json, {"pid", "port", "token"},
  mode 0600, written and removed only while the lock is held;
- a fresh secret per launch, and the rules every request must pass:
  a Host of 127.0.0.1 or localhost, no Origin but the application's own,
  and "Authorization: Bearer <token>";
- log lines that no client can fill with control characters or grow at
  will.
"""
import errno
import fcntl
import hashlib
import hmac
import json
import os
import re
import secrets
import signal
import stat
import sys
import threading
import time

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
# Longest piece of a request that reaches the log, in characters.
LOGGED_LIMIT = 200

ANNOUNCEMENT = "backend.json"
LOCK = "backend.lock"


class Refused(Exception):
    """The backend cannot start; the message is the one log line."""


class AlreadyRunning(Refused):
    def __init__(self, holder):
        super().__init__("another backend (pid %s) already serves this data directory; "
                         "not starting" % holder)


def printable(text, limit=LOGGED_LIMIT):
    """`text` (str or bytes) as ASCII without control characters, cut to
    about `limit` characters, and without the query of any URL in it (no
    place for a secret, but a client may put one there): safe to put in a
    log line."""
    if isinstance(text, bytes):
        text = text.decode("latin-1")
    text = re.sub(r"\?[^\s'\"]*", "?...", text)
    out = []
    size = 0
    for ch in text:
        code = ord(ch)
        if 0x20 <= code < 0x7f and ch != "\\":
            piece = ch
        elif ch == "\\":
            piece = "\\\\"
        elif code <= 0xff:
            piece = "\\x%02x" % code
        else:
            piece = "\\u%04x" % code if code <= 0xffff else "\\U%08x" % code
        if size + len(piece) > limit:
            out.append("...")
            break
        out.append(piece)
        size += len(piece)
    return "".join(out)


class Log:
    """Lines for the sidecar log, each written whole with one write: the
    log is shared with the launcher, and standard output may be a file.
    `limited` lines, the ones a client can cause, come at a bounded rate."""

    def __init__(self, prefix="backend: ", fd=1, burst=20, period=60.0):
        self._prefix = prefix
        self._fd = fd
        self._lock = threading.Lock()
        self._burst = burst
        self._period = period
        self._window = None
        self._count = 0
        self._dropped = 0

    def __call__(self, message):
        data = (self._prefix + message + "\n").encode("utf-8", "replace")
        with self._lock:
            try:
                while data:
                    data = data[os.write(self._fd, data):]
            except OSError:
                pass  # nowhere to log to; the service itself goes on

    def limited(self, message):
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
        if dropped:
            self("%d more lines about refused requests were not logged" % dropped)
        self(message)


class RunDir:
    """<data>/.run, opened so that links and files planted by others cannot
    redirect what the backend writes there."""

    def __init__(self, data_dir):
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
            raise Refused("cannot open %s: %s; not starting" % (where, e.strerror or e))
        st = os.fstat(self._fd)
        if st.st_uid != os.geteuid():
            raise Refused("%s belongs to uid %d, not to this backend's uid %d; not starting"
                          % (where, st.st_uid, os.geteuid()))
        if st.st_mode & stat.S_IWOTH:
            raise Refused("%s may be written by other users (mode %04o); not starting"
                          % (where, stat.S_IMODE(st.st_mode)))
        if stat.S_IMODE(st.st_mode) != 0o700:
            os.fchmod(self._fd, 0o700)
        self.path = where
        self._lock_fd = None
        self._announced = False

    def lock(self):
        """Takes the data directory for this process, or raises
        AlreadyRunning. The kernel releases the lock when the process ends,
        however it ends; the descriptor is close-on-exec, and a process
        forked from this one must close it, or the lock outlives us."""
        fd = os.open(LOCK, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600,
                     dir_fd=self._fd)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as e:
            if e.errno not in (errno.EWOULDBLOCK, errno.EAGAIN):
                os.close(fd)
                raise Refused("cannot lock %s/%s: %s; not starting"
                              % (self.path, LOCK, e.strerror))
            holder = os.pread(fd, 32, 0).decode("ascii", "replace").strip()
            os.close(fd)
            raise AlreadyRunning(holder if holder.isdigit() else "unknown")
        # The lock cannot say who holds it; the file can.
        os.ftruncate(fd, 0)
        os.pwrite(fd, b"%d\n" % os.getpid(), 0)
        self._lock_fd = fd
        # What a backend before us left behind (it was killed) is stale.
        try:
            os.unlink(ANNOUNCEMENT, dir_fd=self._fd)
        except OSError:
            pass  # none there; or no file, which the rename will report

    def announce(self, port, token):
        """backend.json through a temporary file of mode 0600 from the
        start and a rename, so that a reader sees no file or the whole one.
        Raises Refused, with the temporary file removed, when it fails."""
        assert self._lock_fd is not None
        temp = ".%s.%d.tmp" % (ANNOUNCEMENT, os.getpid())
        data = (json.dumps({"pid": os.getpid(), "port": port, "token": token}) + "\n").encode()
        try:
            fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC,
                         0o600, dir_fd=self._fd)
        except OSError as e:
            raise Refused("cannot write %s/%s: %s (%s); not starting"
                          % (self.path, ANNOUNCEMENT, e.strerror, temp))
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
            raise Refused("cannot write %s/%s: %s; not starting"
                          % (self.path, ANNOUNCEMENT, e.strerror))
        self._announced = True

    def withdraw(self):
        """Removes backend.json. Only this process writes it while it holds
        the lock, so the file is its own."""
        if self._announced:
            self._announced = False
            try:
                os.unlink(ANNOUNCEMENT, dir_fd=self._fd)
            except OSError:
                pass


def data_directory(environ):
    """QUORVANE_DATA_DIR, or None after a message on standard error. A
    relative one means the launcher's working directory, which the backend
    does not know: it runs in its own."""
    data_dir = environ.get("QUORVANE_DATA_DIR", "")
    if not data_dir:
        print("app.runtime: QUORVANE_DATA_DIR is not set", file=sys.stderr)
        return None
    if not os.path.isabs(data_dir):
        print("app.runtime: QUORVANE_DATA_DIR must be an absolute path, got %r"
              % data_dir, file=sys.stderr)
        return None
    return data_dir


def claim(data_dir, log):
    """The data directory's .run, locked for this process: (RunDir, None), or
    (None, exit code) after one log line saying why not."""
    try:
        run = RunDir(data_dir)
        run.lock()
    except AlreadyRunning as e:
        log(str(e))
        return None, EXIT_ALREADY_RUNNING
    except Refused as e:
        log(str(e))
        return None, 1
    return run, None


def announce(run, port, token, log):
    """Announces the backend in `run` and logs that it listens: True; or
    False after the one line saying why it cannot."""
    try:
        run.announce(port, token)
    except Refused as e:
        log(str(e))
        return False
    log("listening on 127.0.0.1:%d (pid %d)" % (port, os.getpid()))
    return True


def stopped_line(cut_off):
    return "stopped; %d request(s) cut off" % cut_off if cut_off else "stopped"


def ignore_stop_signals():
    """Once a stop has begun, further SIGTERM and SIGINT change nothing, up
    to the process's very end: blocked in the calling thread (the one that
    handles them) and ignored. Otherwise the default action could return
    behind the backend's back (asyncio puts it back when its loop closes,
    Python when it finalises) and a late signal would end the backend by
    that signal, which the launcher reports as exit code 1."""
    stop = (signal.SIGTERM, signal.SIGINT)
    signal.pthread_sigmask(signal.SIG_BLOCK, stop)
    for sig in stop:
        signal.signal(sig, signal.SIG_IGN)


def new_token():
    """32 random bytes, as 64 hex digits."""
    return secrets.token_hex(32)


def allowed_origins(environ):
    """The application's origins; "null" and "*" are never allowed."""
    text = environ.get(ORIGINS_VARIABLE, "")
    return frozenset(o for o in text.replace(",", " ").split() if o not in ("null", "*"))


def _bytes(value):
    if value is None or isinstance(value, bytes):
        return value
    return value.encode("latin-1", "replace")


class Gate:
    """The checks every request passes before it reaches a route.

    `check` takes the method and the Host, Origin, Authorization and
    Access-Control-Request-Method headers (str or bytes, None when absent)
    and returns (status, headers, reason): status None means go on, with
    `headers` (the CORS headers for an allowed origin) added to the reply;
    otherwise reply with that status and headers at once."""

    METHODS = "GET, POST"

    def __init__(self, token, port, origins):
        self._token = token.encode("ascii")
        self._hosts = frozenset((b"127.0.0.1", b"localhost",
                                 b"127.0.0.1:%d" % port, b"localhost:%d" % port))
        self._origins = frozenset(o.encode("latin-1", "replace") for o in origins)

    def check(self, method, host, origin, authorization, preflight_method=None):
        host, origin, authorization = _bytes(host), _bytes(origin), _bytes(authorization)
        # A page whose name was pointed at 127.0.0.1 (DNS rebinding) sends
        # its own name as Host: refused with or without the token.
        if host is None or host.strip().lower() not in self._hosts:
            return 403, [], "Host"
        cors = []
        if origin is not None:
            if origin not in self._origins:
                return 403, [], "Origin"
            cors = [("Access-Control-Allow-Origin", origin.decode("latin-1")), ("Vary", "Origin")]
            # The preflight carries no credentials by design, and changes nothing.
            if method == "OPTIONS" and preflight_method is not None:
                return 204, cors + [("Access-Control-Allow-Methods", self.METHODS),
                                    ("Access-Control-Allow-Headers", "Authorization"),
                                    ("Access-Control-Max-Age", "600")], None
        if not self._has_token(authorization):
            return 401, cors + [("WWW-Authenticate", "Bearer")], "no valid token"
        return None, cors, None

    def _has_token(self, authorization):
        if authorization is None:
            return False
        scheme, _, given = authorization.strip().partition(b" ")
        # Bytes on both sides: compare_digest refuses non-ASCII text.
        return scheme.lower() == b"bearer" and hmac.compare_digest(given.strip(), self._token)

    def proof(self, nonce):
        """HMAC-SHA256 of the client's nonce under the token: shows that this
        is the backend that wrote backend.json without showing the token.
        None for a nonce that is missing, too long or not plain text."""
        if not nonce or len(nonce) > 256 or not nonce.isascii() or not nonce.isprintable():
            return None
        return hmac.new(self._token, nonce.encode("ascii"), hashlib.sha256).hexdigest()


def request_line(method, path, status, reason=None):
    """The log line for a request: method and path, shortened and escaped."""
    line = "%s %s %s" % (printable(method or "-", 16), printable(path or ""), status)
    return line if reason is None else "%s (%s)" % (line, reason)
