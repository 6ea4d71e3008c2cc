#!/usr/bin/env bash
# The launcher in its real setting. Builds an example installation (a real
# venv and the example backend) under WORK, then:
#  1. starts the launcher in the background as the desktop application does,
#     waits for the backend's announcement, shows that a request without its
#     token gets 401 and one with it 200, stops the backend with
#     POST /shutdown, and shows the launcher's exit code and the sidecar log;
#  2. starts it again and kills the launcher with SIGKILL, as desktop
#     frameworks do on quit, and shows that the backend goes too and frees
#     its port.
# It always ends by itself: on failure with a non-zero status and a line
# saying what did not happen, and without leaving anything running.
# Usage: QUORVANE_WHEEL=<wheel> run_example.sh LAUNCHER WORK [fastapi]
# The backend package (python/) is installed into the venv from its wheel
# with pip, offline, as an application's build does; QUORVANE_WHEEL_PYTHON
# names the python3 whose pip installs it (default /usr/bin/python3).
# With "fastapi", the installation is the FastAPI/uvicorn example instead
# (example/fastapi), in a venv that sees Debian's python3-fastapi and
# python3-uvicorn.
set -euo pipefail
launcher=$1
work=$2
flavour=${3:-stdlib}
here=$(cd "$(dirname "$0")" && pwd)
root=$work/install

ready_limit=30   # seconds for backend.json and a 200 from /health
exit_limit=10    # seconds for the launcher to end once the backend is asked to stop
orphan_limit=3   # seconds for the backend to go once its launcher is killed

fail() {
  echo "== example FAILED: $*" >&2
  exit 1
}

# A process that exists and has not ended (a zombie has ended; where the
# init process does not reap orphans, they stay zombies).
alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [[ ${stat%% *} != [ZX] ]]
}
gone() { ! alive "$1"; }

# Runs COMMAND every 0.1 s for up to LIMIT seconds, until it succeeds.
within() {
  local limit=$1 i
  shift
  for ((i = 0; i < limit * 10; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# METHOD PORT PATH [TOKEN]: prints "<status> <body>", or "refused".
http() {
  python3 - "$@" <<'EOF'
import http.client, sys
method, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
headers = {"Authorization": "Bearer " + sys.argv[4]} if len(sys.argv) > 4 else {}
try:
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    c.request(method, path, headers=headers)
    r = c.getresponse()
    print(r.status, r.read().decode().strip())
except ConnectionRefusedError:
    print("refused")
except OSError as e:
    print("error:", e)
EOF
}

# True when nothing listens on 127.0.0.1:PORT: a new server could bind it.
port_free() {
  python3 - "$1" <<'EOF'
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("127.0.0.1", int(sys.argv[1])))
except OSError:
    sys.exit(1)
EOF
}

launcher_pid=
backend_pid=
cleanup() {
  if [[ -n $launcher_pid ]]; then kill -KILL "$launcher_pid" 2>/dev/null || true; fi
  if [[ -n $backend_pid ]] && alive "$backend_pid"; then kill -KILL "$backend_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

command -v python3 >/dev/null || fail "python3 is needed (Debian: python3 python3-venv)"
rm -rf "$root"
mkdir -p "$root"
if [[ $flavour == fastapi ]]; then
  # Debian's interpreter sees Debian's packages; the venv sees them too.
  python=
  for candidate in /usr/bin/python3 "$(command -v python3)"; do
    if "$candidate" -c 'import fastapi, uvicorn' 2>/dev/null; then python=$candidate; break; fi
  done
  [[ -n $python ]] || fail "no python3 here imports fastapi and uvicorn (Debian: python3-fastapi python3-uvicorn)"
  "$python" -m venv --without-pip --system-site-packages "$root/.venv" ||
    fail "$python -m venv could not make the venv (Debian: python3-venv)"
  cp -R "$here/fastapi/backend" "$root/backend"
else
  python3 -m venv --without-pip "$root/.venv" || fail "python3 -m venv could not make the venv (Debian: python3-venv)"
  cp -R "$here/backend" "$root/backend"
fi
wheel=${QUORVANE_WHEEL:-}
pip_python=${QUORVANE_WHEEL_PYTHON:-/usr/bin/python3}
[[ -n $wheel && -f $wheel ]] ||
  fail "no wheel of the backend package: build the target python_wheel (Debian: python3-setuptools python3-wheel python3-pip)"
echo "== installing $(basename "$wheel") into the venv with pip, offline"
"$pip_python" -m pip --python "$root/.venv/bin/python" install --quiet --no-index --no-deps \
  --disable-pip-version-check "$wheel" ||
  fail "pip could not install $wheel (pip 22.3 or later has --python; Debian: python3-pip)"

# DATA: starts the launcher in the background with that data directory.
start_launcher() {
  data=$1
  rm -rf "$data"
  echo "== starting in the background: QUORVANE_ROOT=$root QUORVANE_DATA_DIR=$data $launcher"
  env QUORVANE_ROOT="$root" QUORVANE_DATA_DIR="$data" "$launcher" 2>"$data.launcher-stderr" &
  launcher_pid=$!
}

ready() {
  local file=$data/.run/backend.json
  if [[ -s $file ]]; then
    backend_pid=$(sed -n 's/.*"pid": *\([0-9]*\).*/\1/p' "$file")
    port=$(sed -n 's/.*"port": *\([0-9]*\).*/\1/p' "$file")
    token=$(sed -n 's/.*"token": *"\([0-9a-f]*\)".*/\1/p' "$file")
    health=$(http GET "$port" /health "$token")
    [[ $health == "200 "* ]] && return 0
  fi
  if gone "$launcher_pid"; then
    cat "$data/logs/sidecar.log" 2>/dev/null || true
    fail "the launcher ended before the backend was ready"
  fi
  return 1
}

wait_ready() {
  within "$ready_limit" ready ||
    fail "no $data/.run/backend.json with a 200 from /health within ${ready_limit}s"
  echo "== ready: backend pid $backend_pid listening on 127.0.0.1:$port"
  echo "== $data/.run/backend.json (mode $(stat -c %a "$data/.run/backend.json")):" \
       "pid, port and a token of ${#token} hex digits, not shown here"
  echo "== GET /health with the token -> $health"
}

echo "== 1. start, health, clean stop"
start_launcher "$work/data"
wait_ready
reply=$(http GET "$port" /health)
echo "== GET /health without the token -> $reply"
[[ $reply == "401 "* ]] || fail "GET /health without the token did not answer 401"
reply=$(http POST "$port" /shutdown)
echo "== POST /shutdown without the token -> $reply"
[[ $reply == "401 "* ]] || fail "POST /shutdown without the token did not answer 401"
reply=$(http POST "$port" /shutdown "$token")
echo "== POST /shutdown with the token -> $reply"
[[ $reply == "200 "* ]] || fail "POST /shutdown with the token did not answer 200"
within "$exit_limit" gone "$launcher_pid" ||
  fail "the launcher still runs ${exit_limit}s after POST /shutdown"
status=0
wait "$launcher_pid" || status=$?
launcher_pid=
echo "== launcher exit code: $status"
echo "== $data/logs/sidecar.log:"
cat "$data/logs/sidecar.log"
[[ $status == 0 ]] || fail "the launcher exited with $status after POST /shutdown, not 0"

echo
echo "== 2. the application quits by killing the launcher with SIGKILL"
start_launcher "$work/data-killed"
wait_ready
echo "== kill -KILL $launcher_pid (the launcher)"
kill -KILL "$launcher_pid"
wait "$launcher_pid" 2>/dev/null || true
launcher_pid=
within "$orphan_limit" gone "$backend_pid" ||
  fail "the backend (pid $backend_pid) still runs ${orphan_limit}s after its launcher was killed"
echo "== the backend (pid $backend_pid) has gone"
within "$orphan_limit" port_free "$port" ||
  fail "port $port is still taken ${orphan_limit}s after the launcher was killed"
echo "== port $port is free (GET /health -> $(http GET "$port" /health "$token"))"
echo "== $data/logs/sidecar.log (no exit line: the launcher was killed):"
cat "$data/logs/sidecar.log"
backend_pid=
echo
echo "== example done: clean stop with exit code 0, and no backend left after SIGKILL"
