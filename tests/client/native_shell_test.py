#!/usr/bin/env python3
"""The native shell in another language (example/native_shell.py, Python
through ctypes) against both example backends under the real launcher: it
loads the shared library, waits for the backend, verifies it, calls it and
stops it. Each example gets an installation like the application's: a venv
with the backend package installed by pip from the wheel, and the example's
backend/ beside it.

Usage: native_shell_test.py LIBRARY LAUNCHER WHEEL EXAMPLES
Exits 77 (skipped) with the reason when no example can be installed here.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile

PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
SHELL_STEPS = ["== verified: backend pid", "== GET /health -> 200", "== POST /notes",
               "== its own socket verified", "== stopped: in order",
               "== the launcher exited with 0", "== native shell done"]


def install(root: str, examples: str, flavour: str, wheel: str) -> str | None:
    """The installation of one example under `root`; the reason when it
    cannot be made here."""
    venv = [PYTHON, "-m", "venv", "--without-pip"]
    if flavour == "fastapi":
        probe = subprocess.run([PYTHON, "-c", "import fastapi, uvicorn"], capture_output=True)
        if probe.returncode != 0:
            return "no fastapi and uvicorn for %s (Debian: python3-fastapi python3-uvicorn)" % PYTHON
        # The venv sees Debian's FastAPI and uvicorn.
        venv.append("--system-site-packages")
        source = os.path.join(examples, "fastapi", "backend")
    else:
        source = os.path.join(examples, "backend")
    made = subprocess.run(venv + [os.path.join(root, ".venv")], capture_output=True, text=True)
    if made.returncode != 0:
        return "%s -m venv failed (Debian: python3-venv): %s" % (PYTHON, made.stderr.strip())
    pip = subprocess.run([PYTHON, "-m", "pip", "--python", os.path.join(root, ".venv", "bin", "python"),
                          "install", "--quiet", "--no-index", "--no-deps",
                          "--disable-pip-version-check", wheel], capture_output=True, text=True)
    if pip.returncode != 0:
        return "pip could not install the wheel (Debian: python3-pip): %s" % pip.stderr.strip()
    shutil.copytree(source, os.path.join(root, "backend"))
    return None


def main() -> int:
    library, launcher, wheel, examples = sys.argv[1:5]
    if os.environ.get("QUORVANE_TEST_EMULATOR"):
        print("skipped: the example backends run natively only")
        return 77
    shell = os.path.join(examples, "native_shell.py")
    ran = 0
    failed = False
    for flavour in ("stdlib", "fastapi"):
        with tempfile.TemporaryDirectory(prefix="native-shell-") as work:
            root = os.path.join(work, "install")
            os.mkdir(root)
            why = install(root, examples, flavour, wheel)
            if why:
                print("skipped the %s example: %s" % (flavour, why))
                continue
            print("== the %s example" % flavour)
            run = subprocess.run([PYTHON, shell, library, launcher, root,
                                  os.path.join(work, "data")],
                                 capture_output=True, text=True, timeout=120)
            print(run.stdout + run.stderr, end="")
            missing = [s for s in SHELL_STEPS if s not in run.stdout]
            if run.returncode != 0 or missing:
                print("FAILED: the %s example: exit %d, missing %s"
                      % (flavour, run.returncode, missing))
                if os.path.exists(os.path.join(work, "data", "logs", "sidecar.log")):
                    with open(os.path.join(work, "data", "logs", "sidecar.log")) as f:
                        print(f.read())
                failed = True
            ran += 1
    if ran == 0:
        return 77
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
