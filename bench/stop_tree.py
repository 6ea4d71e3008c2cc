#!/usr/bin/env python3
"""Stop time of a backend with children, through the launcher: a 4-worker
`fork` pool and headless chromium, started from a request, for both
servers, stopped with POST /shutdown and with SIGTERM to the backend.

Reuses the table's installation and holder (python/tests/test_launcher_tree.py):
the launcher runs under a holder that is pid 1 of a PID namespace of its
own, and a stop is over when no process of the namespace but the holder is
left. Needs root (unshare --pid) and the launcher's path. Prints figures;
asserts nothing.

    /usr/bin/python3 bench/stop_tree.py --launcher build/release/quorvane_backend_sidecar [--runs N]
"""

import argparse
import os
import pathlib
import shutil
import signal
import statistics
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parent / "python" / "tests"), str(HERE.parent / "python" / "src")]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    os.environ["QUORVANE_LAUNCHER"] = os.path.abspath(args.launcher)
    import test_launcher_tree as tree  # reads QUORVANE_LAUNCHER
    from test_process_tree import RUNNER_RUNTIME, STDLIB_RUNTIME, get

    browser = shutil.which("chromium") is not None
    print("children: a 4-worker fork pool%s; %d run(s) each" % (
        " and headless chromium" if browser else " (no chromium here)", args.runs))
    for name, runtime in (("stdlib", STDLIB_RUNTIME), ("runner", RUNNER_RUNTIME)):
        for way in ("POST /shutdown", "backend SIGTERM"):
            times, counts, lines = [], [], []
            for _ in range(args.runs):
                with tempfile.TemporaryDirectory(prefix="stop-tree-") as tmp:
                    h = tree.Held(pathlib.Path(tmp), runtime)
                    try:
                        get(h.info, "/start/pool4")
                        if browser:
                            get(h.info, "/start/chromium")
                        time.sleep(2.0)
                        counts.append(len(h.others()))
                        asked = time.monotonic()
                        tree.stop(h, way)
                        while h.others() and time.monotonic() - asked < 30:
                            time.sleep(0.002)
                        times.append(time.monotonic() - asked)
                        lines.append(h.log().splitlines()[-2] if h.log() else "")
                    finally:
                        h.close()
            print("%-6s %-15s processes %3d  all gone after: median %.3f s, min %.3f, max %.3f"
                  % (name, way, statistics.median(counts), statistics.median(times),
                     min(times), max(times)))
            print("       last backend line: %s" % lines[-1])


if __name__ == "__main__":
    main()
