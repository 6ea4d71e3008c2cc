"""A stand-in backend: shows what the launcher handed over, then exits."""
import os
import sys


def main(argv):
    print("example backend: argv =", argv)
    print("example backend: cwd =", os.getcwd())
    for name in ("QUORVANE_ROOT", "QUORVANE_DATA_DIR", "QUORVANE_TAURI",
                 "QUORVANE_USE_EMBEDDED", "PYTHONPATH", "PLAYWRIGHT_BROWSERS_PATH"):
        print(f"example backend: {name} = {os.environ.get(name)!r}")
    print("example backend: a line on standard error", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
