#!/usr/bin/env python3
"""Time to ready of the FastAPI example through the launcher: the package's
runner against the same application under bare uvicorn.

Driven by backend_ready.sh, which builds the launcher and the package's
wheel and passes their paths. Run with Debian's /usr/bin/python3, which
sees python3-fastapi and python3-uvicorn. Sets up three installations in a
scratch directory, each a venv (seeing Debian's packages) with the package
installed from its wheel and a copy of example/fastapi/backend:

  runner   the example as it is: app/runtime.py hands app.service:app to
           quorvane_backend_sidecar.runner
  bare     the same app.service:app, its app/runtime.py replaced by one
           call of uvicorn.run with the options the runner gives uvicorn,
           on a port chosen here and passed in the environment
  guard    app/runtime.py only imports quorvane_backend_sidecar.guard,
           calls guard() and writes what the two took into the log
  phases   the runner, its app/runtime.py importing the package's modules
           first and timing each phase of the start by wrapping the
           function that does it; each phase's end, from just before the
           launcher started, goes into the log (separate starts: the
           wrapping is not in the timed ones)

Ready is the same for both: the first 200 to GET /notes, a route of the
application itself, polled every POLL seconds from just before the launcher
is started. The runner's client first finds the port and the token in
backend.json, as the application does; the bare one knows its port. The
two are started alternately, the order swapped every round, and each stop
is waited for before the next start. Prints figures; asserts nothing.
"""

import argparse
import http.client
import json
import os
import platform
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

POLL = 0.002          # seconds between two attempts of the client
READY_LIMIT = 30.0    # a start that takes longer is reported and ends the run
STOP_LIMIT = 10.0

# The options the runner gives uvicorn.Config, for the bare side; the
# runner runs the lifespan itself, bare uvicorn is asked to (the app has one).
BARE_RUNTIME = '''\
import os

import uvicorn

if __name__ == "__main__":
    uvicorn.run("app.service:app", host="127.0.0.1", port=int(os.environ["BENCH_PORT"]),
                http="h11", loop="asyncio", lifespan="on", log_config=None,
                access_log=False, proxy_headers=False, server_header=False,
                limit_concurrency=64, timeout_keep_alive=5, ws_max_size=16 << 20)
'''

GUARD_RUNTIME = '''\
import time

c0, t0 = time.process_time_ns(), time.perf_counter_ns()
from quorvane_backend_sidecar.guard import guard
c1, t1 = time.process_time_ns(), time.perf_counter_ns()
guard()
c2, t2 = time.process_time_ns(), time.perf_counter_ns()
print("guard-cost %d %d %d %d" % (t1 - t0, t2 - t1, c1 - c0, c2 - c1), flush=True)
'''

# The phases of the runner's start, each timed by wrapping the package's
# function that does it, in the order they run. The clock is CLOCK_MONOTONIC,
# the benchmark's perf_counter, so that BENCH_T0 (just before the launcher
# started) is a time the backend can count from.
PHASES_RUNTIME = '''\
import os, time

T0 = int(os.environ["BENCH_T0"])
spans = [("exec of launcher and backend, interpreter start", T0, time.monotonic_ns())]
begun = time.monotonic_ns()
from quorvane_backend_sidecar import (_process, admission, asgi, contract, listener,
                                      runner)
spans.append(("import of the package's modules", begun, time.monotonic_ns()))

# The cyclic garbage collector's runs up to the announcement: Python's own
# work, which every allocation on the way (the application's, uvicorn's,
# the package's) brings nearer.
import gc
collector = {"runs": 0, "ns": 0, "begun": 0, "counting": True}


def collecting(phase, info):
    if not collector["counting"]:
        return
    if phase == "start":
        collector["begun"] = time.monotonic_ns()
    else:
        collector["runs"] += 1
        collector["ns"] += time.monotonic_ns() - collector["begun"]


gc.callbacks.append(collecting)


def timed(owner, name, phase, is_async=False):
    # phase: the phase's name, or a function of the call's arguments that
    # names it.
    original = getattr(owner, name)
    named = phase if callable(phase) else lambda *args, **kwargs: phase
    if is_async:
        async def wrapper(*args, **kwargs):
            begun = time.monotonic_ns()
            try:
                return await original(*args, **kwargs)
            finally:
                spans.append((named(*args, **kwargs), begun, time.monotonic_ns()))
    else:
        def wrapper(*args, **kwargs):
            begun = time.monotonic_ns()
            try:
                return original(*args, **kwargs)
            finally:
                spans.append((named(*args, **kwargs), begun, time.monotonic_ns()))
    setattr(owner, name, wrapper)


timed(_process, "guard", "the guard")
timed(contract, "data_directory", "the data directory")
timed(_process, "Stopper", "the stop signals")
timed(contract, "claim", "the claim and the lock")
timed(_process, "become_subreaper", "the subreaper")
timed(_process, "start_own_thread", lambda target, name: "the %s thread started" % name)
timed(runner, "load", "the application's import")
timed(listener, "listen", "the listeners")
timed(runner._Serving, "_server", "uvicorn's import and configuration")
timed(asgi.Lifespan, "startup", "the lifespan startup", is_async=True)
timed(contract, "announce", "the announcement")
timed(admission.CHECK, "start", "the owner check's self-test started")
timed(admission.CHECK, "self_test", "the owner check's self-test (its thread)")
original_end = _process.end


def report():
    for phase, begun, ended in spans:
        print("phase %d %d %s" % (begun - T0, ended - T0, phase), flush=True)
    print("collector %d %d" % (collector["runs"], collector["ns"]), flush=True)


original_announce = contract.announce


def announce(*args, **kwargs):
    try:
        return original_announce(*args, **kwargs)
    finally:
        collector["counting"] = False


contract.announce = announce


def end(*args, **kwargs):
    report()
    original_end(*args, **kwargs)


_process.end = end
if __name__ == "__main__":
    runner.run("app.service:app")
'''


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--launcher", required=True)
    p.add_argument("--wheel", required=True, help="the package's wheel")
    p.add_argument("--examples", required=True, help="the repository's example/ directory")
    p.add_argument("--runs", type=int, default=30, help="timed starts of each (at least 20)")
    p.add_argument("--guard-runs", type=int, default=50, help="guard measurements")
    p.add_argument("--phase-runs", type=int, default=10, help="starts timed phase by phase")
    p.add_argument("--keep", action="store_true", help="keep the scratch directory")
    args = p.parse_args()
    if args.runs < 2 or args.guard_runs < 2 or args.phase_runs < 2:
        p.error("--runs, --guard-runs and --phase-runs need at least 2 (the quartiles)")
    return args


def run(argv, **kwargs):
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)
    if r.returncode != 0:
        sys.exit("%s failed with %d:\n%s" % (" ".join(argv), r.returncode, r.stdout))


def install(root, examples, wheel, runtime=None):
    venv = os.path.join(root, ".venv")
    run([sys.executable, "-m", "venv", "--without-pip", "--system-site-packages", venv])
    run([sys.executable, "-m", "pip", "--python", os.path.join(venv, "bin", "python"), "install",
         "--quiet", "--no-index", "--no-deps", "--disable-pip-version-check", wheel],
        env=dict(os.environ, PIP_NO_INPUT="1", PIP_NO_CACHE_DIR="1"))
    backend = os.path.join(root, "backend")
    shutil.copytree(os.path.join(examples, "fastapi", "backend"), backend,
                    ignore=shutil.ignore_patterns("__pycache__"))
    if runtime is not None:
        with open(os.path.join(backend, "app", "runtime.py"), "w") as f:
            f.write(runtime)


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(port, path, token=None, method="GET"):
    """The status, or None when nothing answered yet."""
    headers = {"Authorization": "Bearer " + token} if token else {}
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        c.request(method, path, headers=headers)
        r = c.getresponse()
        r.read()
        return r.status
    except OSError:
        return None
    finally:
        c.close()


class Start:
    """One launch: the launcher started with the given environment, the
    time from just before its start to the first 200 of GET /notes."""

    def __init__(self, launcher, root, data, extra_env, t0_variable=False):
        shutil.rmtree(data, ignore_errors=True)
        self.data = data
        env = {"PATH": "/usr/bin:/bin", "HOME": os.path.dirname(data), "LANG": "C.UTF-8",
               "QUORVANE_ROOT": root, "QUORVANE_DATA_DIR": data}
        env.update(extra_env)
        self.t0 = time.perf_counter_ns()
        if t0_variable:
            env["BENCH_T0"] = str(time.clock_gettime_ns(time.CLOCK_MONOTONIC))
        self.launcher = subprocess.Popen([launcher], env=env, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def failed(self, what):
        log = os.path.join(self.data, "logs", "sidecar.log")
        try:
            with open(log, errors="replace") as f:
                text = f.read()[-3000:]
        except OSError:
            text = "(no log)"
        self.launcher.kill()
        sys.exit("%s; the sidecar log:\n%s" % (what, text))

    def wait_ready(self, port=None, announced=False):
        """Milliseconds to ready. With announced, port and token come from
        backend.json."""
        path = os.path.join(self.data, ".run", "backend.json")
        token = None
        deadline = time.monotonic() + READY_LIMIT
        while time.monotonic() < deadline:
            if announced and token is None:
                try:
                    with open(path) as f:
                        a = json.load(f)
                    port, token = a["port"], a["token"]
                except (OSError, ValueError, KeyError):
                    pass
            if port is not None and (token is not None or not announced):
                if get(port, "/notes", token) == 200:
                    self.port, self.token = port, token
                    return (time.perf_counter_ns() - self.t0) / 1e6
            if self.launcher.poll() is not None:
                self.failed("the launcher ended (%d) before ready" % self.launcher.returncode)
            time.sleep(POLL)
        self.failed("not ready within %.0f s" % READY_LIMIT)

    def backend(self):
        pid = self.launcher.pid
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(child) for child in f.read().split()]

    def cpu_ms(self):
        """The CPU time the launcher and the backend have run so far, from
        the scheduler's count of each thread (nanoseconds, unlike the
        clock ticks of /proc/PID/stat): what a busy machine's other
        processes lengthen far less than the wall time."""
        total = 0
        for pid in [self.launcher.pid] + self.backend():
            for task in os.listdir("/proc/%d/task" % pid):
                try:
                    with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                        total += int(f.read().split()[0])
                except FileNotFoundError:
                    pass  # a thread that has just ended (the owner check's self-test)
        return total / 1e6

    def stop(self, signal_backend):
        if signal_backend:
            for child in self.backend():
                os.kill(child, signal.SIGTERM)
        else:
            get(self.port, "/shutdown", self.token, method="POST")
        try:
            self.launcher.wait(STOP_LIMIT)
        except subprocess.TimeoutExpired:
            self.failed("the launcher still runs %.0f s after the stop" % STOP_LIMIT)


def spread(values):
    q1, q2, q3 = statistics.quantiles(values, n=4)
    return statistics.median(values), q1, q3, min(values), max(values)


def row(name, values, unit="ms"):
    med, q1, q3, lo, hi = spread(values)
    print("  %-28s median %8.2f %s   IQR %8.2f - %-8.2f  min %8.2f  max %8.2f"
          % (name, med, unit, q1, q3, lo, hi))


def compare(title, values):
    runner, bare = values["runner"], values["bare"]
    print(title + ":")
    row("package's runner", runner)
    row("bare uvicorn", bare)
    row("paired difference", [a - b for a, b in zip(runner, bare)])
    row("paired ratio", [a / b for a, b in zip(runner, bare)], unit="x ")
    print("  runner/bare, ratio of the medians: %.3fx"
          % (statistics.median(runner) / statistics.median(bare)))


def main():
    args = parse_args()
    import uvicorn
    import fastapi
    work = tempfile.mkdtemp(prefix="quorvane-ready-")
    try:
        roots = {name: os.path.join(work, name) for name in ("runner", "bare", "guard", "phases")}
        install(roots["runner"], args.examples, args.wheel)
        install(roots["bare"], args.examples, args.wheel, BARE_RUNTIME)
        install(roots["guard"], args.examples, args.wheel, GUARD_RUNTIME)
        install(roots["phases"], args.examples, args.wheel, PHASES_RUNTIME)
        bare_port = free_port()

        def runner_start(data):
            s = Start(args.launcher, roots["runner"], data, {})
            ms = s.wait_ready(announced=True)
            cpu_ms = s.cpu_ms()
            s.stop(signal_backend=False)
            return ms, cpu_ms

        def bare_start(data):
            s = Start(args.launcher, roots["bare"], data, {"BENCH_PORT": str(bare_port)})
            ms = s.wait_ready(port=bare_port)
            cpu_ms = s.cpu_ms()
            s.stop(signal_backend=True)
            return ms, cpu_ms

        print("Python %s, uvicorn %s, FastAPI %s, %s, %d CPUs"
              % (platform.python_version(), uvicorn.__version__, fastapi.__version__,
                 platform.machine(), os.cpu_count()))
        print("ready = first 200 to GET /notes, polled every %.0f ms; %d starts each, "
              "interleaved, after 2 each not counted" % (POLL * 1000, args.runs))
        times = {"runner": [], "bare": []}
        cpu = {"runner": [], "bare": []}
        sides = [("runner", runner_start), ("bare", bare_start)]
        for r in range(args.runs + 2):
            for name, start in (sides if r % 2 == 0 else sides[::-1]):
                ms, cpu_ms = start(os.path.join(work, "data-" + name))
                if r >= 2:
                    times[name].append(ms)
                    cpu[name].append(cpu_ms)
        compare("time to ready through the launcher, wall time (goal: runner/bare 1.02x or better)", times)
        compare("CPU time of launcher and backend until ready", cpu)

        # The runner's start, phase by phase, in starts of its own.
        phases = {}
        collections = []
        for r in range(args.phase_runs + 2):
            data = os.path.join(work, "data-phases")
            s = Start(args.launcher, roots["phases"], data, {}, t0_variable=True)
            ms = s.wait_ready(announced=True)
            s.stop(signal_backend=False)
            if r < 2:
                continue
            with open(os.path.join(data, "logs", "sidecar.log")) as f:
                lines = f.readlines()
            spans = [line.rstrip("\n").split(" ", 3) for line in lines
                     if line.startswith("phase ")]
            for line in lines:
                if line.startswith("collector "):
                    runs, ns = line.split()[1:3]
                    collections.append((int(runs), int(ns) / 1e6))
            for _, begun, ended, phase in spans:
                phases.setdefault(phase, []).append((int(begun) / 1e6, int(ended) / 1e6))
            announced = max(int(e) / 1e6 for _, _, e, phase in spans
                            if phase == "the announcement")
            phases.setdefault("the announcement to the first 200 of GET /notes",
                              []).append((announced, ms))
        print("the runner's start, phase by phase (%d starts after 2 not counted; median "
              "duration, and the median of its end from just before the launcher started):"
              % args.phase_runs)
        for phase, spans in sorted(phases.items(), key=lambda kv: statistics.median(
                e for _, e in kv[1])):
            print("  %-58s %8.2f ms   ends at %8.2f ms"
                  % (phase, statistics.median(e - b for b, e in spans),
                     statistics.median(e for _, e in spans)))
        print("  %-58s %8.2f ms   in %d runs (median)"
              % ("the cyclic garbage collector, up to the announcement",
                 statistics.median(ms for _, ms in collections),
                 statistics.median(runs for runs, _ in collections)))

        # The guard, in a backend whose parent is the launcher.
        data = os.path.join(work, "data-guard")
        shutil.rmtree(data, ignore_errors=True)
        env = {"PATH": "/usr/bin:/bin", "HOME": work, "LANG": "C.UTF-8",
               "QUORVANE_ROOT": roots["guard"], "QUORVANE_DATA_DIR": data}
        for _ in range(args.guard_runs + 2):
            code = subprocess.run([args.launcher], env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
            if code != 0:
                sys.exit("the guard's backend exited with %d; see %s" % (code, data))
        with open(os.path.join(data, "logs", "sidecar.log")) as f:
            costs = [tuple(int(n) / 1e6 for n in line.split()[1:5])
                     for line in f if line.startswith("guard-cost ")][2:]
        print("import quorvane_backend_sidecar.guard and guard(), parent the launcher "
              "(%d runs after 2 not counted; goal: under 1 ms together):" % len(costs))
        row("import, wall", [c[0] for c in costs])
        row("guard(), wall", [c[1] for c in costs])
        row("together, wall", [c[0] + c[1] for c in costs])
        row("together, CPU", [c[2] + c[3] for c in costs])
    finally:
        if args.keep:
            print("kept", work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
