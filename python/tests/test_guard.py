"""The guard's comparison of environments, and the guard in real processes:
a parent that is the launcher, one that is not, and one whose environment
the kernel closes (a launcher installed execute-only)."""

import os
import shutil
import subprocess
import sys
import tempfile

import pytest

from quorvane_backend_sidecar import guard

SRC = os.path.dirname(os.path.dirname(guard.__file__))
LAUNCHER = {b"QUORVANE_ROOT": b"/opt/app", b"HOME": b"/home/u", b"PATH": b"/usr/bin"}


def backend_env(**more):
    env = dict(LAUNCHER)
    env.update({k.encode(): v.encode() for k, v in more.items()})
    env.update({b"QUORVANE_DATA_DIR": b"/d", b"QUORVANE_TAURI": b"1",
                b"QUORVANE_USE_EMBEDDED": b"1", b"PYTHONPATH": b"/opt/app/backend"})
    return env


@pytest.mark.parametrize("name, parent, own, wrapper, same", [
    ("the launcher", LAUNCHER, backend_env(), (), True),
    ("a shell wrapper's own variables", LAUNCHER,
     backend_env(PWD="/opt/app/backend", OLDPWD="/", SHLVL="1", _="/usr/bin/python3"), (), True),
    ("a wrapper's variables, named", LAUNCHER,
     backend_env(LD_LIBRARY_PATH="/opt/py/lib", PYTHONHOME="/opt/py"),
     ("LD_LIBRARY_PATH", "PYTHONHOME"), True),
    ("a wrapper's variables, not named", LAUNCHER,
     backend_env(LD_LIBRARY_PATH="/opt/py/lib"), (), False),
    ("a wrapper's variable, named, with another", LAUNCHER,
     backend_env(PYTHONHOME="/opt/py", EXTRA="1"), ("PYTHONHOME",), False),
    ("a parent with less (a user manager)", {b"QUORVANE_ROOT": b"/opt/app"}, backend_env(), (),
     False),
    ("a parent with more", {**LAUNCHER, b"EXTRA": b"1"}, backend_env(), (), False),
    ("a value that differs", {**LAUNCHER, b"HOME": b"/root"}, backend_env(), (), False),
    ("a parent without QUORVANE_ROOT, the rest the same",
     {k: v for k, v in LAUNCHER.items() if k != b"QUORVANE_ROOT"}, backend_env(), (), False),
])
def test_same_launcher(name, parent, own, wrapper, same):
    assert guard.same_launcher(parent, own, wrapper) is same, name


def test_environment_is_filtered_as_the_launcher_filters():
    assert guard.environment(b"A=1\0=x\0noeq\0A=2\0B==\0") == {b"A": b"2", b"B": b"="}


# --- real processes ----------------------------------------------------

CHILD = ("import sys; from quorvane_backend_sidecar.guard import guard; "
         "guard(log=lambda m: print(m, flush=True)); print('started')")


def base_env():
    # LC_ALL set: Python would otherwise coerce the C locale and add
    # LC_CTYPE to the environment it passes on.
    return {"PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8", "PYTHONPATH": SRC}


def run_under(parent_argv, env, **kw):
    return subprocess.run(parent_argv + [sys.executable, "-c", CHILD], env=env,
                          capture_output=True, text=True, timeout=60, **kw)


STAND_IN = ("import subprocess, sys; r = subprocess.run(sys.argv[1:]); sys.exit(r.returncode)")


def test_a_parent_that_is_the_launcher_lets_the_backend_start():
    env = dict(base_env(), QUORVANE_ROOT="/opt/app")
    r = run_under([sys.executable, "-c", STAND_IN], env)
    assert (r.returncode, r.stdout) == (0, "started\n"), r.stderr


def test_a_parent_without_quorvane_root_of_its_own_is_refused():
    # The parent's environment lacks QUORVANE_ROOT; it adds it for its child
    # alone, as an application does for the launcher.
    stand_in = ("import os, subprocess, sys; "
                "r = subprocess.run(sys.argv[1:], env=dict(os.environ, QUORVANE_ROOT='/opt/app')); "
                "sys.exit(r.returncode)")
    r = run_under([sys.executable, "-c", stand_in], base_env())
    assert r.returncode == guard.EXIT_NOT_LAUNCHER
    assert r.stdout.endswith("is not the launcher that started this backend "
                             "(no QUORVANE_ROOT in its own environment); not starting\n"), r.stdout


# A parent whose environment the kernel closes to its own child, named as
# the launcher is installed or otherwise: the launcher made non-dumpable
# (the cause and the fix), or the process that adopted the backend once the
# launcher was gone (no advice that does not apply).
CLOSED_PARENTS = {
    "the launcher": ("quorvane_backend_sidecar", [
        "the environment of parent pid ", " (quorvane_backen) cannot be read (Permission denied)",
        "; it is the launcher", "non-dumpable", "mode 0711", "setgid", "file capabilities",
        "install the launcher readable", "; not starting"], []),
    "an adopter": ("adopter", [
        "the launcher that started this backend is gone: pid ", " (adopter) adopted it (its "
        "environment cannot be read: Permission denied); not starting"],
        ["non-dumpable", "install the launcher"]),
}


@pytest.mark.parametrize("name, parts, absent", CLOSED_PARENTS.values(), ids=CLOSED_PARENTS.keys())
def test_a_parent_with_a_closed_environment_gets_one_line_naming_it(name, parts, absent):
    """A program installed execute-only (0711) and run by a user other
    than root is not dumpable: its environment is closed to its own
    child. (root stays dumpable.) GNU timeout, copied under the case's
    name, stands in: it starts its child and waits."""
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        pytest.skip("needs root and setpriv to run an execute-only program as uid 65534")
    top = tempfile.mkdtemp()
    try:
        os.chmod(top, 0o755)
        launcher = os.path.join(top, name)
        shutil.copy(shutil.which("timeout"), launcher)
        os.chmod(launcher, 0o711)
        # A copy of the package that uid 65534 can read, wherever the
        # checkout is.
        src = os.path.join(top, "src")
        shutil.copytree(os.path.dirname(guard.__file__),
                        os.path.join(src, "quorvane_backend_sidecar"))
        os.chmod(src, 0o755)
        env = dict(base_env(), QUORVANE_ROOT="/opt/app", PYTHONPATH=src)
        as_nobody = ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
                     launcher, "60"]
        probe = subprocess.run(as_nobody + [sys.executable, "-c",
                                            "import os; open('/proc/%d/environ' % os.getppid())"],
                               env=env, capture_output=True, timeout=60)
        if probe.returncode == 0:
            pytest.skip("this kernel leaves an execute-only program dumpable")
        r = run_under(as_nobody, env)
    finally:
        shutil.rmtree(top)
    assert r.returncode == guard.EXIT_NOT_LAUNCHER, r.stderr
    lines = r.stdout.splitlines()
    assert len(lines) == 1, r.stdout
    for part in parts:
        assert part in lines[0], (part, lines[0])
    for part in absent:
        assert part not in lines[0], (part, lines[0])


def test_the_non_dumpable_line_needs_the_launchers_name_and_our_own_uid(monkeypatch):
    """The decision behind the lines above, for what the kernel cannot
    show here (init of our own uid whose environment is closed, as for
    root in a container): only a parent named as the launcher and of our
    uid gets the cause and the fix; an adopter is named as one."""
    def closed(path):
        if path.endswith("/environ") and not path.startswith("/proc/self"):
            raise PermissionError(13, "Permission denied")
        if path.endswith("/stat") and not path.startswith("/proc/self"):
            return b"1 (%s) S 0 1 1" % command
        return open(path, "rb").read()

    monkeypatch.setattr(guard, "_read", closed)
    for command, uid, told, gone in (
            (b"quorvane_backen", os.getuid(), True, False),
            (b"quorvane_backen", os.getuid() + 1, False, False),
            (b"systemd", os.getuid(), False, True),
            (b"my (app) \x1b", os.getuid(), False, True)):
        monkeypatch.setattr(guard, "_uid_of", lambda pid, uid=uid: uid)
        verdict, why = guard.parent_is_launcher(1)
        assert verdict is False
        assert "cannot be read" in why
        assert ("install the launcher readable" in why) is told, why
        assert why.startswith("the launcher that started this backend is gone: pid 1 (%s) "
                              "adopted it" % guard._escaped(command)) is gone, why


# The guard in a backend whose parent dies after it ran, each way it can
# watch: a pidfd where the kernel has them; the parent death signal where
# this Python has no os.pidfd_open; a thread comparing os.getppid() where
# ctypes is missing as well. The backend notes the SIGTERM and ends.
WATCHED = '''
import os, signal, sys, time
{take}
from quorvane_backend_sidecar.guard import guard
guard(log=lambda m: print(m, flush=True))
signal.signal(signal.SIGTERM, lambda *_: (os.write(1, b"SIGTERM\\n"), os._exit(0)))
print("guarded", flush=True)
time.sleep(60)
'''

WATCHES = {
    "pidfd": ("", []),
    "death signal": ("del os.pidfd_open", []),
    "polling": ("del os.pidfd_open; sys.modules['_ctypes'] = None",
                ["no parent death signal on this system; watching the parent instead"]),
}


@pytest.mark.parametrize("take, said", WATCHES.values(), ids=WATCHES.keys())
def test_a_backend_whose_parent_dies_after_the_guard_gets_sigterm(take, said):
    env = dict(base_env(), QUORVANE_ROOT="/opt/app")
    parent = subprocess.Popen([sys.executable, "-c", STAND_IN, sys.executable, "-c",
                               WATCHED.format(take=take)], env=env, stdout=subprocess.PIPE,
                              text=True)
    try:
        lines = []
        while not lines or lines[-1] not in ("guarded", ""):
            lines.append(parent.stdout.readline().rstrip("\n"))
        assert lines == said + ["guarded"]
        parent.kill()
        # The backend, adopted elsewhere, still writes to the pipe.
        assert parent.stdout.readline() == "SIGTERM\n"
    finally:
        parent.kill()
        parent.wait()


def output_under_a_dying_launcher(dying):
    """All the guarded backend writes, `dying` run before its guard (and
    killing the stand-in launcher), with the stand-in's pid."""
    env = dict(base_env(), QUORVANE_ROOT="/opt/app")
    # The stand-in stays a zombie, the test's child, until waited for.
    parent = subprocess.Popen([sys.executable, "-c", STAND_IN, sys.executable, "-c",
                               WATCHED.format(take=dying)], env=env, stdout=subprocess.PIPE,
                              text=True)
    try:
        return parent.stdout.read(), parent.pid
    finally:
        parent.kill()
        parent.wait()


def test_a_launcher_that_dies_just_before_the_guard_watches_it_is_found_gone():
    """The launcher dies between the guard's first look at its parent and
    the pidfd: the pidfd is of a dead process, and the check names the
    parent that adopted the backend, never the dead launcher."""
    dying = '''
real = os.pidfd_open
def dying(pid, *flags):
    os.kill(pid, signal.SIGKILL)
    while os.getppid() == pid:
        time.sleep(0.001)
    return real(pid, *flags)
os.pidfd_open = dying
'''
    out, parent_pid = output_under_a_dying_launcher(dying)
    lines = out.splitlines()
    assert len(lines) == 1 and lines[0].endswith("; not starting"), out
    assert "pid %d " % parent_pid not in lines[0], out


def test_a_launcher_that_dies_before_its_death_signal_is_asked_for_stops_the_backend():
    """Without pidfds: the launcher dies before the death signal is asked
    for, which then never comes, and the process that adopted the backend
    passes the check (a subreaper with the launcher's own variables, here
    taken as passing): the backend ends by SIGTERM, never says "guarded"."""
    dying = '''
del os.pidfd_open
import quorvane_backend_sidecar.guard as g
real = g.request_death_signal
def dying(*args):
    pid = os.getppid()
    os.kill(pid, signal.SIGKILL)
    while os.getppid() == pid:
        time.sleep(0.001)
    return real(*args)
g.request_death_signal = dying
g.parent_is_launcher = lambda ppid, wrapper_variables=(): (True, None)
'''
    out, _ = output_under_a_dying_launcher(dying)
    assert out == "", out
