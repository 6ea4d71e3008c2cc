#!/usr/bin/env python3
"""Launch cost of quorvane_backend_sidecar, next to three references.

Driven by run.sh, which builds the programs and passes their paths. Sets up
an installation whose interpreter is a trivial static program and measures,
for each of

  trivial   the interpreter started directly (the floor of any launch)
  floor     a static C program that spawns the interpreter and waits
  sh        sh_launcher.sh run by /bin/sh, doing the launcher's job
  sidecar   quorvane_backend_sidecar

the median wall time per launch (all four interleaved round-robin, so that
machine noise falls on each alike), the instructions of the process itself
(callgrind, children not traced) and its peak resident memory (VmHWM, read
while a backend that blocks on its standard input keeps it waiting).
"""

import argparse
import os
import platform
import shutil
import statistics
import subprocess
import sys
import time

PYTHON_ARGS = ["-m", "app.runtime", "start", "--mode", "packaged"]


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--launcher", required=True, help="quorvane_backend_sidecar to measure")
    p.add_argument("--trivial", required=True, help="static program that exits 0")
    p.add_argument("--hold", required=True, help="static program that waits for EOF on stdin")
    p.add_argument("--floor", required=True, help="static spawn-and-wait program")
    p.add_argument("--sh-launcher", required=True, help="the shell launcher script")
    p.add_argument("--work", required=True, help="empty scratch directory")
    p.add_argument("--runs", type=int, default=1000, help="timed launches of each program")
    p.add_argument("--rss-runs", type=int, default=5, help="peak memory samples of each program")
    p.add_argument("--also", action="append", default=[], metavar="NAME=PATH",
                   help="another launcher build to measure alongside (repeatable)")
    p.add_argument("--profile", type=int, default=0, metavar="N",
                   help="also print the N functions of the launcher with the most instructions")
    return p.parse_args()


def spawn(argv, env, stdin_fd, out_fd):
    """Starts argv in the driver's working directory, output to out_fd."""
    actions = [(os.POSIX_SPAWN_DUP2, stdin_fd, 0),
               (os.POSIX_SPAWN_DUP2, out_fd, 1),
               (os.POSIX_SPAWN_DUP2, out_fd, 2)]
    return os.posix_spawn(argv[0], argv, env, file_actions=actions)


def exit_code(status):
    return os.waitstatus_to_exitcode(status)


# ---------------------------------------------------------------- wall time

def time_launches(programs, env, runs, devnull):
    warmup = max(5, runs // 50)
    times = {name: [] for name, _ in programs}
    n = len(programs)
    for r in range(warmup + runs):
        # Rotate the order every round so no program always follows another.
        for i in range(n):
            name, argv = programs[(r + i) % n]
            t0 = time.perf_counter_ns()
            pid = spawn(argv, env, devnull, devnull)
            _, status = os.waitpid(pid, 0)
            t1 = time.perf_counter_ns()
            if exit_code(status) != 0:
                sys.exit(f"{name} exited with {exit_code(status)} during timing")
            if r >= warmup:
                times[name].append(t1 - t0)
    return {name: statistics.median(v) / 1e6 for name, v in times.items()}


# ------------------------------------------------------------- instructions

def callgrind_total(valgrind, argv, env, outdir, tag, devnull):
    out = os.path.join(outdir, f"callgrind.{tag}.%p")
    vg = [valgrind, "--tool=callgrind", f"--callgrind-out-file={out}", *argv]
    pid = spawn(vg, env, devnull, devnull)
    _, status = os.waitpid(pid, 0)
    if exit_code(status) != 0:
        sys.exit(f"{tag} under callgrind exited with {exit_code(status)}")
    # valgrind runs the program in its own process, so the pid names the
    # file of the measured process (a forked child would write another).
    path = out.replace("%p", str(pid))
    with open(path) as f:
        for line in f:
            if line.startswith("totals:") or line.startswith("summary:"):
                return int(line.split()[1]), path
    sys.exit(f"no total in {path}")


def instructions(valgrind, programs, env, outdir, devnull):
    result, files = {}, {}
    os.makedirs(outdir, exist_ok=True)
    for name, argv in programs:
        first, files[name] = callgrind_total(valgrind, argv, env, outdir, name + "-1", devnull)
        second, _ = callgrind_total(valgrind, argv, env, outdir, name + "-2", devnull)
        if first != second:
            print(f"note: {name}: callgrind totals differ between two runs "
                  f"({first} and {second}); the smaller is shown")
        result[name] = min(first, second)
    return result, files


# ------------------------------------------------------------ peak memory

def proc_field(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return line.split()[1]
    except OSError:
        pass
    return None


def minor_faults(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            # Fields after the command name, which may hold spaces.
            rest = f.read().rsplit(")", 1)[1].split()
        return int(rest[7])  # minflt, field 10 of stat(5)
    except (OSError, IndexError, ValueError):
        return None


def exe_of(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return None


def children_of(pid):
    kids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and proc_field(entry, "PPid") == str(pid):
            kids.append(int(entry))
    return kids


def sleeping(pid):
    state = proc_field(pid, "State")
    return state is not None and state.startswith("S")


def wait_until_held(pid, interpreter, direct):
    """Until the held interpreter runs (as pid itself or as one of its
    children) and pid sleeps, i.e. the launcher sits in its wait."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        held = [pid] if direct else children_of(pid)
        if any(exe_of(k) == interpreter and sleeping(k) for k in held) and sleeping(pid):
            return
        time.sleep(0.001)
    sys.exit(f"process {pid} never reached the held interpreter")


def peak_rss(programs, env, interpreter, samples, devnull):
    """Median VmHWM (kB) and minor page faults of each program's own process,
    both read while its backend is held."""
    result = {name: [] for name, _ in programs}
    faults = {name: [] for name, _ in programs}
    for _ in range(samples):
        for name, argv in programs:
            r, w = os.pipe()
            pid = spawn(argv, env, r, devnull)
            os.close(r)
            try:
                wait_until_held(pid, interpreter, name == "trivial")
                hwm = proc_field(pid, "VmHWM")
                flt = minor_faults(pid)
            finally:
                os.close(w)  # end of input: the interpreter exits 0
                _, status = os.waitpid(pid, 0)
            if exit_code(status) != 0:
                sys.exit(f"{name} exited with {exit_code(status)} while held")
            result[name].append(int(hwm))
            faults[name].append(flt)
    return ({name: statistics.median(v) for name, v in result.items()},
            {name: statistics.median(v) for name, v in faults.items()})


# ----------------------------------------------------------------- report

def fmt_ratio(a, b):
    return f"{a / b:6.2f}x" if b else "    n/a"


def profile(path, top):
    annotate = shutil.which("callgrind_annotate")
    if not annotate:
        print("callgrind_annotate not found; no profile")
        return
    out = subprocess.run([annotate, "--inclusive=no", path],
                         capture_output=True, text=True, check=True).stdout
    rows = [l for l in out.splitlines() if l.strip() and l.strip()[0].isdigit() and "(" in l]
    print(f"\nwhere the launcher's instructions go (self cost, top {top}, from {os.path.basename(path)}):")
    for line in rows[1:top + 1]:
        count, rest = line.split("(", 1)
        share, func = rest.split(")", 1)
        func = func.strip()
        if func.startswith("???:"):
            func = func[4:]
        func = func.rsplit(" [", 1)[0]
        if len(func) > 70:
            func = func[:67] + "..."
        print(f"  {count.strip():>8} {share.strip():>7}  {func}")


def main():
    a = parse_args()
    work = os.path.abspath(a.work)
    root = os.path.join(work, "install")
    data = os.path.join(work, "data")
    home = os.path.join(work, "home")
    interpreter = os.path.join(root, ".venv", "bin", "python3")
    os.makedirs(os.path.dirname(interpreter))
    os.makedirs(os.path.join(root, "backend"))
    os.makedirs(home)
    shutil.copy(a.trivial, interpreter)

    env = {
        "PATH": "/usr/bin:/bin",
        "HOME": home,
        "LANG": "C",
        "QUORVANE_ROOT": root,
        "QUORVANE_DATA_DIR": data,
    }
    argv_python = [interpreter, *PYTHON_ARGS]
    programs = [
        ("trivial", argv_python),
        ("floor", [os.path.abspath(a.floor), *argv_python]),
        ("sh", ["/bin/sh", os.path.abspath(a.sh_launcher)]),
        ("sidecar", [os.path.abspath(a.launcher)]),
    ]
    labels = {
        "trivial": "trivial program, direct",
        "floor": "floor (posix_spawn + wait)",
        "sh": "sh launcher (/bin/sh)",
        "sidecar": "quorvane_backend_sidecar",
    }
    for extra in a.also:
        name, _, path = extra.partition("=")
        if not path:
            sys.exit(f"--also wants NAME=PATH, not {extra}")
        programs.append((name, [os.path.abspath(path)]))
        labels[name] = name

    os.chdir(work)
    devnull = os.open(os.devnull, os.O_RDWR)

    print("launch-cost benchmark")
    print(f"  machine: {platform.machine()}, {os.cpu_count()} cores, Linux {platform.release()}")
    print(f"  launcher: {a.launcher}")
    print(f"  launches: {a.runs} of each, interleaved round-robin; "
          f"peak memory: median of {a.rss_runs}")
    print("  environment of every measured run (nothing else, as env -i):")
    for k, v in env.items():
        print(f"    {k}={v}")
    print(f"  working directory: {work}; install: {root} (interpreter: trivial static program)")
    sys.stdout.flush()

    wall = time_launches(programs, env, a.runs, devnull)

    valgrind = shutil.which("valgrind")
    if valgrind:
        instr, files = instructions(valgrind, programs, env, os.path.join(work, "callgrind"), devnull)
    else:
        print("valgrind not found: no instruction counts")
        instr, files = {}, {}

    # The held interpreter replaces the trivial one for the memory samples.
    shutil.copy(a.hold, interpreter + ".new")
    os.replace(interpreter + ".new", interpreter)
    rss, faults = peak_rss(programs, env, interpreter, a.rss_runs, devnull)

    def table(title, values, unit_fmt):
        print(f"\n{title:34} {'/floor':>7} {'/sh':>7}")
        for name, _ in programs:
            v = values.get(name)
            if v is None:
                print(f"  {labels[name]:28} {'n/a':>12}")
                continue
            print(f"  {labels[name]:28} {unit_fmt(v):>12} "
                  f"{fmt_ratio(v, values['floor'])} {fmt_ratio(v, values['sh'])}")

    table("median wall time per launch", wall, lambda v: f"{v:.3f} ms")
    if instr:
        table("instructions of the process itself", instr, lambda v: f"{v:,}")
    table("peak resident memory (VmHWM)", rss, lambda v: f"{v:,} kB")
    table("minor page faults of the process", faults, lambda v: f"{v:,}")

    print("\ntargets for quorvane_backend_sidecar:")
    checks = []
    if instr:
        checks.append(("instructions", instr["sidecar"] / instr["floor"], 4.0, "floor"))
    checks.append(("peak RSS", rss["sidecar"] / rss["floor"], 1.25, "floor"))
    checks.append(("wall time per launch", wall["sidecar"] / wall["sh"], 0.35, "sh launcher"))
    for what, ratio, limit, ref in checks:
        verdict = "met" if ratio <= limit else "MISSED"
        print(f"  {what:22} {ratio:5.2f}x the {ref:12} (at most {limit}x): {verdict}")

    if a.profile and "sidecar" in files:
        profile(files["sidecar"], a.profile)


if __name__ == "__main__":
    main()
