#!/bin/sh
# What a launcher looks like when written as a shell script: the same steps as
# quorvane_backend_sidecar, without its path cleaning (surrounding white
# space, quotes and extended-length prefixes are taken as they are) and without
# telling a signal death from an exit code above 128. The launch-cost
# benchmark runs it with /bin/sh as the comparison for the native launcher.

if [ -n "${QUORVANE_DATA_DIR+set}" ]; then
  data=$QUORVANE_DATA_DIR
elif [ -n "${XDG_DATA_HOME+set}" ]; then
  data=${XDG_DATA_HOME:+$XDG_DATA_HOME/}quorvane
elif [ -n "${HOME+set}" ]; then
  data=${HOME:+$HOME/}.local/share/quorvane
else
  data=quorvane-data
fi
logs=${data:+$data/}logs
log=$logs/sidecar.log
# -p makes the data directory itself too.
mkdir -p "$logs" "${data:+$data/}.run" 2>/dev/null

say() {
  printf '%s\n' "$1" >>"$log" 2>/dev/null
  printf '%s\n' "$1" >&2
}

root=${QUORVANE_ROOT-}
if [ -z "$root" ]; then
  say "QUORVANE_ROOT is not set"
  exit 1
fi

venv=$root/.venv
python=
for candidate in "$venv/python.exe" "$venv/python3.exe" \
    "$venv/Scripts/python.exe" "$venv/Scripts/python3.exe" \
    "$venv/bin/python3" "$venv/bin/python"; do
  if [ -f "$candidate" ]; then
    python=$candidate
    break
  fi
done
if [ -z "$python" ]; then
  say "Bundled Python not found under $root/.venv — cannot start API"
  exit 1
fi
backend=$root/backend
if [ ! -d "$backend" ]; then
  say "Missing bundled backend at $backend"
  exit 1
fi

say "Starting Quorvane runtime: $python -m app.runtime start --mode packaged (root=$root)"

export QUORVANE_ROOT="$root" QUORVANE_DATA_DIR="$data" QUORVANE_TAURI=1 \
  QUORVANE_USE_EMBEDDED=1 PYTHONPATH="$backend"
if [ -d "$root/ms-playwright" ]; then
  export PLAYWRIGHT_BROWSERS_PATH="$root/ms-playwright"
fi

# The backend's output goes to the log when it opens, else to ours.
if : >>"$log" 2>/dev/null; then
  (cd "$backend" && unset OLDPWD && exec "$python" -m app.runtime start --mode packaged) >>"$log" 2>&1
else
  (cd "$backend" && unset OLDPWD && exec "$python" -m app.runtime start --mode packaged)
fi
code=$?

if [ "$code" -gt 128 ]; then
  say "Python runtime exited with code None"
  exit 1
fi
say "Python runtime exited with code Some($code)"
exit "$code"
