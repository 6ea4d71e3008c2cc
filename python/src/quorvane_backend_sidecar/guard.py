"""Never outlive the launcher. Call `guard()` first thing, once the command
line has been checked and before any heavy import:

    from quorvane_backend_sidecar.guard import guard
    guard()

This module imports only os and sys at its top, and then only modules
built into the interpreter (not even signal, whose enum costs more than the
rest of the guard, nor threading or ctypes), so that importing it and
running it cost well under a millisecond.

The launcher forwards no signals and asks for none on its own death, so the
backend watches its parent itself, in this order:

1. It opens a pidfd of its parent (os.pidfd_open, Linux 5.3 and later),
   which a thread of its own waits on: it becomes readable once that
   process has ended, however early, and the thread then sends this
   process SIGTERM. Where the kernel has no pidfds, it asks for SIGTERM on
   its parent's death instead (PR_SET_PDEATHSIG, through _ctypes, loaded
   only then). From here on a death of the parent cannot go unnoticed.
2. Only then it looks at its parent again and confirms that it is the
   launcher that started it, and not an adoptive parent (init, or a
   subreaper) that took the backend over because the launcher died before
   step 1. A parent that changed between the two looks died after the
   first: the pidfd was of the launcher, or of nothing.
3. When the parent is not the launcher, it logs one line and exits with
   code 1 at once, before the backend listens or announces anything.
4. Where there is neither, it watches the parent instead, twice a second,
   and sends itself SIGTERM when it has changed; it says so once in the log.

How the launcher is recognised: the launcher starts the backend with its
own environment, filtered (entries without "=" after their first byte
dropped, one entry per name, the later wins) and with six variables set.
So the parent's environment as the kernel shows it, filtered the same way,
must equal this process's initial environment apart from those six, the
variables a shell maintains by itself (PWD, OLDPWD, SHLVL, _: an
interpreter wrapper script run by dash adds PWD) and the names the caller
says a wrapper sets (`wrapper_variables`, e.g. LD_LIBRARY_PATH and
PYTHONHOME for a relocatable Python). Equal, never merely contained: a user
manager's environment is contained in that of every process it starts.
And the parent must carry QUORVANE_ROOT in its own environment: the
launcher cannot run without it, while an application usually sets it only
for the launcher it starts, so that a subreaper application that adopts an
orphaned backend is not taken for its launcher.

A parent whose environment cannot be read is taken for an adoptive parent
and the backend does not start. The log line names the parent by its
command name (/proc/<ppid>/stat, readable by anyone). When that is the
launcher's file name, the launcher is still there but closed to us: the
kernel made it non-dumpable (installed execute-only, setgid, or with file
capabilities), and the line names the cause and the fix. Otherwise the
launcher is gone and the line says which process adopted the backend (init,
whose environment even root may not read in a container, or a subreaper).
Only a system without /proc at all trusts the parent it finds.

A SIGTERM that comes while the backend is still starting (before it has
installed a handler of its own) ends it by the signal's default action;
that is fine, since it has announced nothing yet.
"""

import os
import sys

# typing.TYPE_CHECKING without importing typing, which costs more than the
# guard itself; type checkers take a name TYPE_CHECKING for theirs. The
# names imported under it are quoted where they annotate: no __future__
# import either, which costs as much as the rest of the module.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Callable, Iterable

    Log = Callable[[str], None]

EXIT_NOT_LAUNCHER = 1
PR_SET_PDEATHSIG = 1  # <linux/prctl.h>
SIGTERM = 15  # the same number on every Linux architecture

# What the launcher sets for the backend, whatever its own environment says.
LAUNCHER_SET = frozenset((b"QUORVANE_ROOT", b"QUORVANE_DATA_DIR", b"QUORVANE_TAURI",
                          b"QUORVANE_USE_EMBEDDED", b"PYTHONPATH",
                          b"PLAYWRIGHT_BROWSERS_PATH"))
# What a shell sets by itself when it runs a script.
SHELL_SET = frozenset((b"PWD", b"OLDPWD", b"SHLVL", b"_"))
ROOT_VARIABLE = b"QUORVANE_ROOT"
# The launcher's file name as the kernel keeps a process's command name: its
# first 15 bytes.
LAUNCHER_COMMAND = "quorvane_backend_sidecar"[:15]


def _default_log(message: str) -> None:
    data = ("backend: " + message + "\n").encode("utf-8", "replace")
    try:
        while data:
            data = data[os.write(1, data):]
    except OSError:
        pass


def prctl(option: int, value: int) -> "int | None":
    """prctl(2) with one argument: its result (0 on success, -1 on failure),
    or None where it cannot be called (another system, or no ctypes).
    Through _ctypes, the core of ctypes, without the ctypes module, which
    costs three times as much to import and which nothing else here needs."""
    try:
        core = __import__("_ctypes")
        # What ctypes calls c_int, a C function of it, and the running
        # program with the C library it uses.
        c_int = type("c_int", (core._SimpleCData,), {"_type_": "i"})
        function = type("function", (core.CFuncPtr,), {
            "_flags_": core.FUNCFLAG_CDECL | core.FUNCFLAG_USE_ERRNO, "_restype_": c_int})
        program = type("program", (), {"_handle": core.dlopen(None, 0)})
        return int(function(("prctl", program()))(option, value, 0, 0, 0))
    except (ImportError, OSError, AttributeError, TypeError, ValueError):
        return None


def request_death_signal(sig: int = SIGTERM) -> bool:
    """Asks Linux for `sig` when the parent dies. False where there is no
    prctl."""
    return prctl(PR_SET_PDEATHSIG, int(sig)) == 0


# What open_parent returns for a parent that has ended already.
GONE = -1


def open_parent(ppid: int) -> int | None:
    """A pidfd of `ppid`, GONE when that process has ended already, or
    None where the kernel (or this Python) has no pidfds."""
    try:
        return os.pidfd_open(ppid)
    except ProcessLookupError:
        return GONE
    except (AttributeError, OSError):
        return None


def _signal_self_when_readable(fd: int) -> None:
    """In a thread of its own: SIGTERM to this process once `fd`, a pidfd,
    says that its process has ended."""
    import select  # built into the interpreter
    poller = select.poll()
    poller.register(fd, select.POLLIN)
    while not poller.poll():
        pass
    os.kill(os.getpid(), SIGTERM)


def _start_thread(target: "Callable[..., None]", *args: object) -> None:
    # _thread is built into the interpreter, threading is not. The thread
    # leaves the stop signals unblocked, as every thread of the package's:
    # the servers see a stop whichever thread the kernel hands it to.
    import _thread
    _thread.start_new_thread(target, args)


def environment(block: bytes) -> dict[bytes, bytes]:
    """An environment block (NUL-separated) filtered as the launcher filters
    its own."""
    env = {}
    for entry in block.split(b"\0"):
        eq = entry.find(b"=", 1)
        if eq > 0:
            env[entry[:eq]] = entry[eq + 1:]
    return env


def same_launcher(parent: dict[bytes, bytes], own: dict[bytes, bytes],
                  wrapper_variables: "Iterable[str | bytes]" = ()) -> bool:
    """True when `parent` is the environment of the launcher that started
    a process whose initial environment is `own`. Pure."""
    if ROOT_VARIABLE not in parent:
        return False
    ignored = LAUNCHER_SET | SHELL_SET | frozenset(
        v.encode() if isinstance(v, str) else v for v in wrapper_variables)

    def kept(env: dict[bytes, bytes]) -> dict[bytes, bytes]:
        return {k: v for k, v in env.items() if k not in ignored}

    return kept(parent) == kept(own)


def _read(path: str) -> bytes:
    # os.read, not open(): the io module's file objects cost the guard a
    # tenth of a millisecond more the first time.
    fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    try:
        chunks: list[bytes] = []
        while True:
            chunk = os.read(fd, 65536)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)
    finally:
        os.close(fd)


def _uid_of(pid: int) -> int | None:
    """The real uid of `pid` from /proc/<pid>/status, readable by anyone."""
    try:
        for line in _read("/proc/%d/status" % pid).splitlines():
            if line.startswith(b"Uid:"):
                return int(line.split()[1])
    except (OSError, ValueError, IndexError):
        pass
    return None


def _escaped(data: bytes) -> str:
    return "".join(chr(b) if 0x20 <= b < 0x7F and b != 0x5C else "\\x%02x" % b for b in data)


def command_of(pid: int) -> str | None:
    """The command name of `pid` from /proc/<pid>/stat, escaped; None when
    it cannot be read."""
    try:
        stat = _read("/proc/%d/stat" % pid)
    except OSError:
        return None
    # "pid (comm) state ...": the name may hold spaces and parentheses.
    start, end = stat.find(b"("), stat.rfind(b")")
    return _escaped(stat[start + 1:end]) if 0 <= start < end else None


def parent_is_launcher(ppid: int, wrapper_variables: "Iterable[str | bytes]" = ()
                       ) -> tuple[bool | None, str | None]:
    """(True, None) when `ppid` is the launcher that started this process,
    (False, why) when it is not or cannot be told, and (None, why) where
    there is no /proc to ask."""
    try:
        own = _read("/proc/self/environ")
    except OSError as e:
        return None, "no /proc (%s)" % (e.strerror or e)

    def named(command: "str | None") -> str:
        return "pid %d (%s)" % (ppid, command or "name unknown")

    try:
        parent_block = _read("/proc/%d/environ" % ppid)
    except OSError as e:
        error = e.strerror or str(e)
        command = command_of(ppid)
        if command != LAUNCHER_COMMAND:
            return False, ("the launcher that started this backend is gone: %s adopted it "
                           "(its environment cannot be read: %s)" % (named(command), error))
        why = "the environment of parent %s cannot be read (%s)" % (named(command), error)
        if _uid_of(ppid) == os.getuid():
            why += ("; it is the launcher, running as this backend's user, so the kernel made it "
                    "non-dumpable: a launcher installed without read permission (such as mode "
                    "0711), setgid or with file capabilities; install the launcher readable "
                    "(such as mode 0755), without setgid or file capabilities")
        return False, why
    # The parent's name only for a line: the launcher's way needs none.
    parent_env = environment(parent_block)
    if ROOT_VARIABLE not in parent_env:
        return False, ("parent %s is not the launcher that started this backend "
                       "(no QUORVANE_ROOT in its own environment)" % named(command_of(ppid)))
    if not same_launcher(parent_env, environment(own), wrapper_variables):
        return False, ("parent %s is not the launcher that started this backend"
                       % named(command_of(ppid)))
    return True, None


def _watch(ppid: int, interval: float) -> None:
    """The fallback without pidfds or prctl: a thread that sends this
    process SIGTERM once its parent has changed."""
    import time

    def run() -> None:
        while os.getppid() == ppid:
            time.sleep(interval)
        os.kill(os.getpid(), SIGTERM)

    _start_thread(run)


def guard(log: "Log" = _default_log, wrapper_variables: "Iterable[str | bytes]" = (),
          watch_interval: float = 0.5) -> None:
    """Returns when the parent is the launcher (or cannot be known to be
    anything else); otherwise logs one line and exits at once with code 1.

    `wrapper_variables`: the names that a wrapper between the launcher and
    the interpreter sets (for example "LD_LIBRARY_PATH", "PYTHONHOME"),
    left out of the comparison."""
    first = os.getppid()
    parent = open_parent(first)
    asked = parent is not None or request_death_signal()
    # Read again only now: had the launcher died before the pidfd or the
    # request, this is already the adoptive parent, and the check below
    # tells them apart.
    ppid = os.getppid()
    verdict, why = parent_is_launcher(ppid, tuple(wrapper_variables))
    if verdict is False:
        log("%s; not starting" % why)
        os._exit(EXIT_NOT_LAUNCHER)
    if verdict is None:
        log("%s: trusting parent pid %d to be the launcher" % (why, ppid))
    if parent == GONE or ppid != first:
        # The launcher died between the two looks, however it is watched
        # (a death signal asked for after it died never comes): its death
        # is a stop, even when the process that adopted us passed the check.
        if parent is not None and parent != GONE:
            os.close(parent)
        os.kill(os.getpid(), SIGTERM)
    elif parent is not None:
        _start_thread(_signal_self_when_readable, parent)
    elif not asked:
        log("no parent death signal on this system; watching the parent instead")
        _watch(ppid, watch_interval)


if __name__ == "__main__":
    sys.exit("quorvane_backend_sidecar.guard is a module: import it and call guard()")
