#!/usr/bin/env bash
# Builds an example installation (a real venv and the example backend) under
# WORK, runs the launcher on it, and shows the sidecar log.
# Usage: run_example.sh LAUNCHER WORK
set -euo pipefail
launcher=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)
root=$work/install
data=$work/data

command -v python3 >/dev/null || { echo "python3 is needed (Debian: python3 python3-venv)" >&2; exit 1; }
rm -rf "$root" "$data"
mkdir -p "$root"
python3 -m venv --without-pip "$root/.venv"
cp -R "$here/backend" "$root/backend"

echo "== running: QUORVANE_ROOT=$root QUORVANE_DATA_DIR=$data $launcher"
set +e
env QUORVANE_ROOT="$root" QUORVANE_DATA_DIR="$data" "$launcher"
status=$?
set -e
echo "== launcher exit code: $status"
echo "== $data/logs/sidecar.log:"
cat "$data/logs/sidecar.log"
exit "$status"
