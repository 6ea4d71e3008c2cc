"""What every server in this package does around serving: the command line,
the guard, the data directory, the stop signals, the claim, and the end of
the process. Private: use `runner` or `stdlib_server`."""

from __future__ import annotations

import _thread
import os
import select
import signal
import sys
import threading
import time
from collections.abc import Callable, Iterable, Sequence
from typing import NoReturn

from .guard import guard

# The contract is imported once the guard has run.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from . import contract

ARGUMENTS = ["start", "--mode", "packaged"]


def program() -> str:
    """The program's name as it was started: the module of `python -m
    app.runtime`, or the script's file name."""
    module = getattr(sys.modules.get("__main__"), "__spec__", None)
    name = getattr(module, "name", None)
    return name or os.path.basename(sys.argv[0] if sys.argv else "") or "backend"


class Stopper:
    """Every reason to stop becomes one line on a pipe that the main thread
    waits on: signal handlers only write to it, which is safe at any point,
    and so may any thread (POST /shutdown). The first reason counts; a
    repeated signal (the parent death signal comes again for every thread
    of a multi-threaded parent) changes nothing. An empty line says that
    the server has ended."""

    def __init__(self) -> None:
        self._r, self._w = os.pipe()
        os.set_blocking(self._w, False)
        # Python runs a handler in the main thread only, and only once that
        # thread runs Python code again: a signal the kernel gives to any
        # other thread (one of the application's, a library's) would leave
        # the main thread asleep in select(). The interpreter's C handler
        # writes the signal's number to the wakeup descriptor from whichever
        # thread took it; a pipe of its own, since the number is a byte that
        # may be any value.
        self._signals_r, self._signals_w = os.pipe()
        os.set_blocking(self._signals_w, False)
        os.set_blocking(self._signals_r, False)
        signal.set_wakeup_fd(self._signals_w, warn_on_full_buffer=False)
        self._pending = b""
        self.reason: str | None = None
        self.at: float | None = None
        self.ended = False
        for sig in (signal.SIGTERM, signal.SIGINT):
            signal.signal(sig, self._on_signal)
        self._pipes = {fd: os.fstat(fd).st_ino
                       for fd in (self._r, self._w, self._signals_r, self._signals_w)}
        os.register_at_fork(after_in_child=self._forget)

    def _forget(self) -> None:
        """In a forked child (a pool's worker): the stop signals as a
        Python process has them, and neither pipe. A SIGTERM to a worker
        (Pool.terminate() sends one, and so does the stop) ends the worker,
        and is no stop of the backend's."""
        try:
            signal.set_wakeup_fd(-1)
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
            signal.signal(signal.SIGINT, signal.default_int_handler)
        except (ValueError, OSError):
            pass  # forked from a thread Python does not take for the main one
        for fd, inode in self._pipes.items():
            try:
                if os.fstat(fd).st_ino == inode:  # not a number reused since
                    os.close(fd)
            except OSError:
                pass

    @property
    def stopping(self) -> bool:
        """Whether a stop has been asked for."""
        return self.reason is not None

    def _on_signal(self, signum: int, frame: object) -> None:
        self.ask(signal.Signals(signum).name)

    def ask(self, reason: str) -> None:
        """Asks for a stop, from any thread or a signal handler."""
        self._write(reason.encode("ascii", "replace") + b"\n")

    def server_ended(self) -> None:
        self._write(b"\n")

    def _write(self, data: bytes) -> None:
        try:
            os.write(self._w, data)
        except OSError:
            pass  # full: enough reasons are waiting already

    def _drain(self, timeout: float | None) -> None:
        ready, _, _ = select.select([self._r, self._signals_r], [], [], timeout)
        if self._signals_r in ready:
            self._take_signals()
        if self._r not in ready:
            return
        self._pending += os.read(self._r, 4096)
        while b"\n" in self._pending:
            line, _, self._pending = self._pending.partition(b"\n")
            if not line:
                self.ended = True
            elif self.reason is None:
                self.reason = line.decode("ascii", "replace")
                self.at = time.monotonic()

    def _take_signals(self) -> None:
        try:
            numbers = os.read(self._signals_r, 4096)
        except BlockingIOError:
            return
        for number in numbers:
            if number in (signal.SIGTERM, signal.SIGINT) and self.reason is None:
                self.reason = signal.Signals(number).name
                self.at = time.monotonic()

    def poll(self) -> None:
        """Takes in what has been asked so far, without waiting."""
        self._drain(0)

    def wait_for_stop(self) -> None:
        """Until a stop is asked for or the server has ended."""
        while self.reason is None and not self.ended:
            self._drain(None)

    def wait_for_end(self, until: float) -> bool:
        """Until the server has ended (True) or the monotonic time `until`."""
        while not self.ended:
            left = until - time.monotonic()
            if left <= 0:
                return False
            self._drain(left)
        return True


def start_thread(target: Callable[[], None], name: str) -> threading.Thread:
    """A daemon thread of the package's. It leaves the stop signals
    unblocked: the wakeup descriptor makes a stop the kernel delivers to
    it seen at once, and a mask would pass on to every thread started from
    it and to every child those threads start (a mask survives exec), so
    that the children could not be stopped with SIGTERM. Unblocked in the
    thread itself: one started once the stop has begun (the exit handlers,
    the stop hook) would otherwise take the main thread's mask."""
    from .contract import STOP_SIGNALS

    def run() -> None:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)
        target()

    thread = threading.Thread(target=run, name=name, daemon=True)
    thread.start()
    return thread


class Running:
    """A thread of `start_own_thread`: what a caller may want of a
    threading.Thread, to wait for its end."""

    __slots__ = ("name", "_running")

    def __init__(self, name: str) -> None:
        self.name = name
        self._running = _thread.allocate_lock()
        self._running.acquire()

    def join(self, timeout: float | None = None) -> None:
        if self._running.acquire(timeout=-1 if timeout is None else max(timeout, 0.0)):
            self._running.release()


def start_own_thread(target: Callable[[], None], name: str) -> Running:
    """A daemon thread that runs none of the application's code (the
    reaper, the owner check's self-test), as `start_thread` leaves the
    stop signals. Started with _thread: threading's start waits until the
    new thread runs, half a millisecond and more of the caller's on the
    way to ready. The application's code runs only in threads threading
    knows (`start_thread`'s, the server's), so that a fork from one of
    them leaves a child whose threading module is sound."""
    running = Running(name)

    def run() -> None:
        try:
            target()
        finally:
            running._running.release()

    _thread.start_new_thread(run, ())
    return running


class Started:
    # Plain classes on the way to ready: a dataclass takes a millisecond to
    # define.
    __slots__ = ("log", "run", "stopper")

    def __init__(self, log: contract.Log, run: contract.RunDir, stopper: Stopper) -> None:
        self.log, self.run, self.stopper = log, run, stopper


def begin(argv: Sequence[str] | None, wrapper_variables: Iterable[str]) -> Started | int:
    """The command line, the guard, the data directory, the stop signals and
    the claim, in this order: a Started, or the exit code after one line
    saying why not."""
    if argv is None:
        argv = sys.argv[1:]
    if list(argv) != ARGUMENTS:
        print("usage: python -m %s %s" % (program(), " ".join(ARGUMENTS)), file=sys.stderr)
        return 2
    # First, before anything that takes time: see the guard.
    guard(wrapper_variables=tuple(wrapper_variables))
    # print() lines reach the log in order with the backend's own.
    try:
        sys.stdout.reconfigure(line_buffering=True)  # type: ignore[attr-defined]
    except (AttributeError, ValueError):
        pass
    from . import contract
    try:
        data_dir = contract.data_directory(os.environ)
    except contract.Refused as e:
        print("%s: %s" % (program(), e), file=sys.stderr)
        return 1
    stopper = Stopper()
    log = contract.Log()
    run, code = contract.claim(data_dir, log)
    if run is None:
        return code
    if not become_subreaper():
        log("cannot become the subreaper of this backend's processes: an orphan of theirs "
            "would outlive a stop")
    start_own_thread(_reap_adopted, "reaper")
    return Started(log, run, stopper)


PR_SET_CHILD_SUBREAPER = 36  # <linux/prctl.h>
# How often the reaper looks at the tree (see `_tree.Reaper`), the first
# time too: its module is imported only then, not on the way to ready.
REAPER_INTERVAL = 0.5


def become_subreaper() -> bool:
    """Makes this process the subreaper of its descendants: an orphan among
    them is handed to it, not to init, and stays in reach of the stop's
    sweep. False where the kernel or ctypes cannot."""
    from .guard import prctl
    return prctl(PR_SET_CHILD_SUBREAPER, 1) == 0


def _reap_adopted() -> None:
    time.sleep(REAPER_INTERVAL)
    from . import _tree
    _tree.Reaper().run(REAPER_INTERVAL)


# Of a stop, counted from the moment it was asked for: running requests
# have the server to themselves until REQUEST_GRACE (the runner's
# `REQUEST_GRACE`); then the lifespan shutdown or the stop hook runs; by
# TERM_AT every descendant left gets SIGTERM and the exit handlers run; at
# the deadline (`contract.STOP_DEADLINE`) what is left gets SIGKILL, and
# the process is gone by GONE_BY.
REQUEST_GRACE = 1.0
TERM_AT = 1.5
GONE_BY = 2.3
# How often the end looks whether anything is left.
LOOK_EVERY = 0.01


def end_now(run: contract.RunDir, log: contract.Log, code: int) -> NoReturn:
    """`end` without the requests' grace: for a start that failed, or a
    server that ended by itself, the descendants get SIGTERM at once."""
    end(run, log, code, time.monotonic() - TERM_AT)


def end(run: contract.RunDir, log: contract.Log, code: int, start: float,
        busy: Callable[[], int] = lambda: 0) -> NoReturn:
    """The end of the backend, once its server has stopped accepting:
    SIGTERM to every descendant left (now, which is TERM_AT after `start`
    at the latest), the exit handlers in a thread of their own, SIGKILL at
    the deadline to what is left, requests still running (`busy`) cut off
    then, and the stop line once nothing is left. The process ends here
    with `code`, whatever non-daemon threads or exit handlers still wait:
    the interpreter's own exit would join them."""
    from . import _tree, contract
    sweep = _tree.Sweep(log)
    sweep.send(signal.SIGTERM)
    handlers = threading.Event()

    def exit_handlers() -> None:
        try:
            import atexit
            atexit._run_exitfuncs()
        finally:
            handlers.set()

    start_thread(exit_handlers, "exit-handlers")
    deadline = start + contract.STOP_DEADLINE
    while time.monotonic() < deadline:
        if not busy() and handlers.is_set() and sweep.all_ignore(sweep.left(), signal.SIGTERM):
            break  # nothing left, or nothing that will ever act on SIGTERM
        time.sleep(LOOK_EVERY)
        # What the exit handlers or the requests started meanwhile.
        sweep.send(signal.SIGTERM)
    # The kernel takes a few milliseconds to end a process it was told to
    # kill; those that start meanwhile are told too.
    gone_by = max(start + GONE_BY, time.monotonic() + 0.05) - LOOK_EVERY
    while sweep.left() and time.monotonic() < gone_by:
        sweep.send(signal.SIGKILL)
        time.sleep(LOOK_EVERY / 2)
    killed = sweep.ever_sent(signal.SIGKILL)
    ended = sweep.ever_sent(signal.SIGTERM)
    sweep.close()
    cut_off = busy()
    run.withdraw()
    log.flush()
    if code == 0:
        log(contract.stopped_line(cut_off, ended, killed))
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError, AttributeError):
            pass
    os._exit(code)
