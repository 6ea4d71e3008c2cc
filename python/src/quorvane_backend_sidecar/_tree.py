"""The backend's descendants: every process it started, and every process
they started, orphans included. Private: the servers end them on a stop.

The backend makes itself a child subreaper, so that an orphan among its
descendants (the `x` of `sh -c 'x &'`, a double-forked daemon, a pool
worker whose pool process died) is handed to the backend and not to init:
it stays in the tree, and the sweep finds it. The tree is read from /proc
(each process's parent); a process is named by its pid and its start
time, and signalled through a pidfd opened after its start time was
checked, so that a pid taken over by another program is never signalled.

Adopted processes are the backend's children, so it reaps them when they
end; its own children it leaves alone, for the application waits for them
(`subprocess`, `multiprocessing`) and must get their exit codes. An
adopted child is one the package saw, at an earlier look, under another
parent. One it never saw there (its parent ended within the interval
between two looks) cannot be told from one of the application's, and is
left a zombie until the backend ends.
"""

from __future__ import annotations

import os
import signal
import threading
import time
from collections.abc import Callable


class Process:
    # A plain class: a dataclass takes a millisecond to define, before the
    # backend is ready.
    __slots__ = ("pid", "ppid", "state", "start", "command")

    def __init__(self, pid: int, ppid: int, state: str, start: int, command: str) -> None:
        self.pid = pid
        self.ppid = ppid
        self.state = state
        self.start = start  # clock ticks after boot: with the pid, a name no other process has
        self.command = command

    def __repr__(self) -> str:
        return "Process(pid=%d, ppid=%d, state=%r, start=%d, command=%r)" % (
            self.pid, self.ppid, self.state, self.start, self.command)

    @property
    def key(self) -> tuple[int, int]:
        return self.pid, self.start

    @property
    def ended(self) -> bool:
        return self.state in ("Z", "X")


def read(pid: int) -> Process | None:
    """`pid` from /proc/<pid>/stat, or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as f:
            stat = f.read()
    except OSError:
        return None
    # "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    close = stat.rfind(b")")
    fields = stat[close + 2:].split()
    try:
        return Process(pid, int(fields[1]), fields[0].decode("ascii", "replace"), int(fields[19]),
                       stat[stat.find(b"(") + 1:close].decode("ascii", "replace"))
    except (IndexError, ValueError):
        return None


def _children_files(root: int) -> list[Process] | None:
    """The tree under `root` from each thread's list of children: a few
    small files instead of every process's, for the look while the
    backend serves. The kernel may miss a process forked or ended while
    the lists are read. None where there are no such lists."""
    found: list[Process] = []
    todo = [root]
    while todo:
        pid = todo.pop()
        try:
            tasks = os.listdir("/proc/%d/task" % pid)
        except OSError:
            continue
        for tid in tasks:
            try:
                with open("/proc/%d/task/%s/children" % (pid, tid), "rb") as f:
                    listed = f.read().split()
            except FileNotFoundError:
                if pid == root:
                    return None  # a kernel without the lists
                continue
            except OSError:
                continue
            for child in listed:
                p = read(int(child))
                if p is not None and p.ppid == pid:
                    found.append(p)
                    todo.append(p.pid)
    return found


def descendants(root: int, whole: bool = True) -> list[Process]:
    """Every process under `root` now, ended ones (zombies) included: from
    every process's parent (`whole`), or from the lists of children where
    the kernel has them."""
    if not whole:
        listed = _children_files(root)
        if listed is not None:
            return listed
    by_parent: dict[int, list[Process]] = {}
    try:
        names = os.listdir("/proc")
    except OSError:
        return []
    for name in names:
        if name.isdigit():
            p = read(int(name))
            if p is not None:
                by_parent.setdefault(p.ppid, []).append(p)
    found: list[Process] = []
    todo = [root]
    while todo:
        children = by_parent.pop(todo.pop(), [])
        found.extend(children)
        todo.extend(c.pid for c in children)
    return found


try:
    _HZ = os.sysconf("SC_CLK_TCK")
except (OSError, ValueError):
    _HZ = 100
# How long after its fork a process is still young (see Sweep.send): a
# fifth of a second, in the clock ticks of a start time.
_young = max(1, _HZ // 5)


def _ticks_now() -> int | None:
    """Now, in the clock of a process's start time (ticks since boot)."""
    try:
        return int(time.clock_gettime(time.CLOCK_BOOTTIME) * _HZ)
    except (OSError, AttributeError):
        return None


class Reaper:
    """Reaps the adopted children that have ended, while the backend runs,
    from a thread of its own."""

    def __init__(self) -> None:
        self._pid = os.getpid()
        self._elsewhere: set[tuple[int, int]] = set()  # seen under another parent

    def look(self) -> int:
        """One look at the tree: the number of adopted children reaped."""
        tree = descendants(self._pid, whole=False)
        alive = {p.key for p in tree}
        self._elsewhere &= alive
        reaped = 0
        for p in tree:
            if p.ppid != self._pid:
                self._elsewhere.add(p.key)
            elif p.ended and p.key in self._elsewhere:
                # A zombie keeps its pid until reaped: this is still p.
                try:
                    os.waitpid(p.pid, os.WNOHANG)
                    reaped += 1
                except ChildProcessError:
                    pass
                self._elsewhere.discard(p.key)
        return reaped

    def run(self, interval: float) -> None:
        """Looks every `interval` seconds, for ever: the body of a thread."""
        wait = threading.Event().wait
        while True:
            self.look()
            wait(interval)


class Sweep:
    """Signals the backend's descendants, each once per signal, through a
    pidfd where the kernel has them. Counts what it ended and says, once,
    which process it may not signal: that one does not hold the stop."""

    def __init__(self, log: Callable[[str], None]) -> None:
        self._pid = os.getpid()
        self._log = log
        self._handles: dict[tuple[int, int], int | None] = {}
        self._sent: dict[int, set[tuple[int, int]]] = {}
        self._refused: set[tuple[int, int]] = set()

    def left(self) -> list[Process]:
        """The descendants still running, but those that may not be signalled."""
        return [p for p in descendants(self._pid) if not p.ended and p.key not in self._refused]

    def send(self, sig: int) -> int:
        """`sig` to every descendant left that has not had it yet: how many
        got it."""
        sent = self._sent.setdefault(sig, set())
        count = 0
        now = _ticks_now()
        for p in self.left():
            # A process forked a moment ago may still have the backend's
            # dispositions (the stop ignores SIGTERM) until its fork hooks
            # have run: it gets the signal again while it is that young.
            if p.key in sent and (now is None or now - p.start > _young):
                continue
            handle = self._handle(p)
            if handle is False:
                continue  # gone meanwhile
            try:
                if isinstance(handle, int):
                    signal.pidfd_send_signal(handle, sig)
                else:
                    os.kill(p.pid, sig)
            except ProcessLookupError:
                continue
            except PermissionError:
                self._refused.add(p.key)
                self._log("cannot signal pid %d (%s), a process this backend started: not "
                          "permitted; left running" % (p.pid, p.command))
                continue
            if p.key not in sent:
                sent.add(p.key)
                count += 1
        return count

    def _handle(self, p: Process) -> int | None | bool:
        """A pidfd for `p`, None where there are none (os.kill then, right
        after the start time was checked), or False when `p` is gone."""
        if p.key in self._handles:
            return self._handles[p.key]
        fd: int | None = None
        try:
            fd = os.pidfd_open(p.pid)
        except ProcessLookupError:
            return False
        except (AttributeError, OSError):
            fd = None
        now = read(p.pid)
        if now is None or now.start != p.start:
            if fd is not None:
                os.close(fd)
            return False
        self._handles[p.key] = fd
        return fd

    def all_ignore(self, processes: list[Process], sig: int) -> bool:
        """True when every one of `processes` ignores `sig` (multiprocessing's
        resource tracker ignores SIGTERM, and ends only when the backend
        has): waiting longer for them ends nothing."""
        bit = 1 << (sig - 1)
        for p in processes:
            try:
                with open("/proc/%d/status" % p.pid, "rb") as f:
                    ignored = [line for line in f if line.startswith(b"SigIgn:")]
                if not int(ignored[0].split()[1], 16) & bit:
                    return False
            except (OSError, IndexError, ValueError):
                return False
        return True

    def ever_sent(self, sig: int) -> int:
        return len(self._sent.get(sig, ()))

    def close(self) -> None:
        for fd in self._handles.values():
            if fd is not None:
                os.close(fd)
        self._handles.clear()
