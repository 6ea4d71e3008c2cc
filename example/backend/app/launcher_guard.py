"""Never outlive the launcher: one file, standard library only.

Copy this file into a backend as it is and call `guard()` first thing,
once the command line has been checked and before any heavy import:

    from app import launcher_guard
    launcher_guard.guard(log)

The launcher forwards no signals and asks for none on its own death, so
the backend asks the kernel itself, in this order:

1. It asks for SIGTERM on its parent's death (PR_SET_PDEATHSIG). From here
   on a death of the parent cannot go unnoticed.
2. Only then it looks at its parent and confirms that it is the launcher
   that started it, and not an adoptive parent (init, or a subreaper) that
   took the backend over because the launcher died before step 1. Checking
   first and asking second would leave a window in which the launcher can
   die unnoticed, and the backend would then run for ever.
3. When the parent is not the launcher, it logs one line and exits with
   code 1 at once, before the backend listens or announces anything.
4. Where there is no prctl, it watches the parent instead, twice a second,
   and sends itself SIGTERM when it has changed; it says so once in the log.

How the launcher is recognised: the launcher starts the backend with its
own environment, filtered (entries without "=" after their first byte
dropped, one entry per name, the later wins) and with six variables set.
So the parent's environment as the kernel shows it, filtered the same way,
must equal this process's initial environment apart from those six. A
single name such as QUORVANE_ROOT is not enough: an adoptive parent that
happens to carry it, a container's pid 1 for one, would pass.

The launcher runs as the backend's own user, so its environment is
readable. A parent whose environment cannot be read (another user's
process, such as init, or a security module that hides it) is taken for an
adoptive parent: the backend does not start, and the log line says why.
Only a system without /proc at all trusts the parent it finds.

A SIGTERM that comes while the backend is still starting (before it has
installed a handler of its own) ends it by the signal's default action;
that is fine, since it has announced nothing yet.
"""
import os
import signal
import sys
import threading

EXIT_NOT_LAUNCHER = 1
PR_SET_PDEATHSIG = 1  # <linux/prctl.h>

# What the launcher sets for the backend, whatever its own environment says.
LAUNCHER_SET = frozenset((b"QUORVANE_ROOT", b"QUORVANE_DATA_DIR", b"QUORVANE_TAURI",
                          b"QUORVANE_USE_EMBEDDED", b"PYTHONPATH",
                          b"PLAYWRIGHT_BROWSERS_PATH"))


def _default_log(message):
    data = ("backend: " + message + "\n").encode("utf-8", "replace")
    try:
        while data:
            data = data[os.write(1, data):]
    except OSError:
        pass


def request_death_signal(sig=signal.SIGTERM):
    """Asks Linux for `sig` when the parent dies. False where there is no
    prctl (another system, or no ctypes)."""
    try:
        import ctypes
        prctl = ctypes.CDLL(None, use_errno=True).prctl
    except (ImportError, OSError, AttributeError, TypeError):
        return False
    return prctl(PR_SET_PDEATHSIG, int(sig), 0, 0, 0) == 0


def _environment(block):
    """An environment block filtered as the launcher filters its own, less
    the variables the launcher sets."""
    env = {}
    for entry in block.split(b"\0"):
        eq = entry.find(b"=", 1)
        if eq > 0:
            env[entry[:eq]] = entry[eq + 1:]
    for name in LAUNCHER_SET:
        env.pop(name, None)
    return env


def _read(path):
    with open(path, "rb") as f:
        return f.read()


def parent_is_launcher(ppid):
    """(True, None) when `ppid` is the launcher that started this process,
    (False, why) when it is not or cannot be told, and (None, why) where
    there is no /proc to ask."""
    try:
        own = _read("/proc/self/environ")
    except OSError as e:
        return None, "no /proc (%s)" % (e.strerror or e)
    try:
        parent = _read("/proc/%d/environ" % ppid)
    except OSError as e:
        return False, ("the environment of parent pid %d cannot be read (%s)"
                       % (ppid, e.strerror or e))
    if _environment(parent) != _environment(own):
        return False, "parent pid %d is not the launcher that started this backend" % ppid
    return True, None


def _watch(ppid, interval):
    """The fallback without prctl: a thread that sends this process SIGTERM
    once its parent has changed. It keeps the stop signals blocked, so that
    they reach the thread that handles them."""
    def run():
        while os.getppid() == ppid:
            threading.Event().wait(interval)
        os.kill(os.getpid(), signal.SIGTERM)

    old = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
    try:
        threading.Thread(target=run, name="launcher-guard", daemon=True).start()
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old)


def guard(log=_default_log, watch_interval=0.5):
    """Returns when the parent is the launcher (or cannot be known to be
    anything else); otherwise logs one line and exits at once."""
    asked = request_death_signal()
    # Read only now: had the launcher died before the request, this is
    # already the adoptive parent, and the check below tells them apart.
    ppid = os.getppid()
    verdict, why = parent_is_launcher(ppid)
    if verdict is False:
        log(why + "; not starting")
        os._exit(EXIT_NOT_LAUNCHER)
    if verdict is None:
        log(why + ": trusting parent pid %d to be the launcher" % ppid)
    if not asked:
        log("no parent death signal on this system; watching the parent instead")
        _watch(ppid, watch_interval)


if __name__ == "__main__":
    sys.exit("launcher_guard is a module: import it and call guard()")
