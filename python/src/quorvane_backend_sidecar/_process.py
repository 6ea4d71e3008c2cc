"""What every server in this package does around serving: the command line,
the guard, the data directory, the stop signals, the claim, and the end of
the process. Private: use `runner` or `stdlib_server`."""

from __future__ import annotations

import os
import select
import signal
import sys
import threading
import time
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass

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
        self._signals_r, signals_w = os.pipe()
        os.set_blocking(signals_w, False)
        os.set_blocking(self._signals_r, False)
        signal.set_wakeup_fd(signals_w, warn_on_full_buffer=False)
        self._pending = b""
        self.reason: str | None = None
        self.at: float | None = None
        self.ended = False
        for sig in (signal.SIGTERM, signal.SIGINT):
            signal.signal(sig, self._on_signal)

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
    that the children could not be stopped with SIGTERM."""
    thread = threading.Thread(target=target, name=name, daemon=True)
    thread.start()
    return thread


@dataclass
class Started:
    log: contract.Log
    run: contract.RunDir
    stopper: Stopper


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
    return Started(log, run, stopper)


def end_now(run: contract.RunDir, log: contract.Log, cut_off: int) -> None:
    """The end at the stop deadline: the announcement withdrawn, the stop
    line written, and the process ended at once, which closes what still
    runs without a reply, threads included."""
    from . import contract
    run.withdraw()
    log.flush()
    log(contract.stopped_line(cut_off))
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError, AttributeError):
            pass
    os._exit(0)
