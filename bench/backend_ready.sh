#!/usr/bin/env bash
# Time to ready of the FastAPI example through the launcher, with the
# package's runner against bare uvicorn, the runner's start phase by phase,
# and the cost of the guard.
#
#   bash bench/backend_ready.sh [--runs N] [--guard-runs N] [--phase-runs N] [--keep]
#
# Builds the release launcher and the package's wheel with the release
# preset, then runs backend_ready.py with Debian's /usr/bin/python3, which
# must import fastapi and uvicorn (Debian: python3-fastapi python3-uvicorn).
# Not part of the tests; prints figures and asserts nothing.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
case ${1-} in -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;; esac

/usr/bin/python3 -c 'import fastapi, uvicorn' 2>/dev/null ||
  { echo "/usr/bin/python3 cannot import fastapi and uvicorn (Debian: python3-fastapi python3-uvicorn)" >&2; exit 1; }
echo "== building the release launcher and the package's wheel" >&2
(cd "$repo" && cmake --preset release >/dev/null &&
   cmake --build --preset release --target quorvane_backend_sidecar python_wheel >/dev/null)
wheel=$(ls "$repo"/build/release/python/dist/quorvane_backend_sidecar-*-py3-none-any.whl | tail -n 1)

/usr/bin/python3 "$here/backend_ready.py" --launcher "$repo/build/release/quorvane_backend_sidecar" \
  --wheel "$wheel" --examples "$repo/example" "$@"
