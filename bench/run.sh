#!/usr/bin/env bash
# Launch-cost benchmark of quorvane_backend_sidecar.
#
#   bash bench/run.sh [--launcher PATH] [--runs N] [--rss-runs N] [--profile N]
#
# Without --launcher it builds the release launcher with the release preset
# (cmake --preset release; cmake --build --preset release). The reference
# programs are built here with the system cc, statically, into a scratch
# directory that is removed afterwards. Needs cc, python3, and valgrind for
# the instruction counts. Not part of the tests.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")

launcher=
pass=()
while [ $# -gt 0 ]; do
  case $1 in
    --launcher) launcher=$2; shift 2 ;;
    --launcher=*) launcher=${1#*=}; shift ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) pass+=("$1"); shift ;;
  esac
done

if [ -z "$launcher" ]; then
  echo "== building the release launcher" >&2
  (cd "$repo" && cmake --preset release >/dev/null &&
     cmake --build --preset release --target quorvane_backend_sidecar >/dev/null)
  launcher=$repo/build/release/quorvane_backend_sidecar
fi
[ -x "$launcher" ] || { echo "no launcher at $launcher" >&2; exit 1; }
launcher=$(cd "$(dirname "$launcher")" && pwd)/$(basename "$launcher")

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
tools=$work/tools
mkdir -p "$tools" "$work/run"

cc=${CC:-cc}
"$cc" -O2 -static -o "$tools/trivial" "$here/trivial.c"
"$cc" -O2 -static -DHOLD -o "$tools/hold" "$here/trivial.c"
"$cc" -O2 -static -o "$tools/floor" "$here/floor.c"

python3 "$here/launch_cost.py" \
  --launcher "$launcher" --trivial "$tools/trivial" --hold "$tools/hold" \
  --floor "$tools/floor" --sh-launcher "$here/sh_launcher.sh" --work "$work/run" \
  "${pass[@]+"${pass[@]}"}"
