#!/usr/bin/env bash
# End-to-end launch paths, optionally under a checker such as valgrind:
# success, every failure exit, and a backend killed by a signal. Each ends
# with its exact lines in the sidecar log and on standard error and its
# exit code; on success the backend must hold exactly descriptors 0, 1 and
# 2 plus the ones the launcher inherited without close-on-exec.
#
#   launch_paths.sh LAUNCHER FAKE_PYTHON [CHECKER ARGS...]
#
# With "valgrind" as the checker it runs memcheck with --error-exitcode, so
# that a memory error changes the exit code the cases compare. Exits 77
# when the checker is not installed.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
launcher=$1
fake_python=$2
shift 2
checker=("$@")
source "$here/lib.sh"

if [[ ${#checker[@]} -gt 0 ]]; then
  if ! command -v "${checker[0]}" >/dev/null; then
    echo "SKIP: ${checker[0]} is not installed"
    exit 77
  fi
  if [[ ${checker[0]} == valgrind ]]; then
    # Memory errors give 99; leaks that nothing points to count as errors.
    # The launcher exits through exit(), so what its frames still hold is
    # reachable and not reported. valgrind writes to standard error, which
    # the cases compare byte for byte, so no report goes unseen; a log
    # file of its own would be one more descriptor for the backend.
    checker+=(-q --error-exitcode=99 --leak-check=full
              --errors-for-leak-kinds=definite,indirect
              --child-silent-after-fork=yes --log-fd=2)
  fi
fi

# run OUT_PREFIX ENV...: runs the launcher with exactly the given
# environment, standard input from /dev/null, descriptor 5 inherited
# without close-on-exec, output captured.
run() {
  local prefix=$1
  shift
  env -i "$@" "${checker[@]}" "$launcher" </dev/null 5<"$here/lib.sh" \
    >"$prefix.out" 2>"$prefix.err"
}

exited_line() { printf 'Python runtime exited with code %s\n' "$1"; }

# ---- success: lines in order, descriptors exactly as inherited
new_case success
run "$dir/run" QUORVANE_ROOT="$root" QUORVANE_DATA_DIR="$data" \
  FAKE_PY_REPORT="$dir/record" FAKE_PY_TAG=ok FAKE_PY_LINES=4
expect_rc $? 0
lines=$(for j in 0 1 2 3; do "$fake_python" --line ok $j; done)
expect_file "log" "$log" "$(start_line "$root")
$lines
$(exited_line 'Some(0)')
"
expect_file "stderr" "$dir/run.err" "$(start_line "$root")
$(exited_line 'Some(0)')
"
expect_file "stdout" "$dir/run.out" ""
# What a program started here inherits, with 1 and 2 pointing to the log:
# the test runner may hand down descriptors of its own, and those must
# pass on like descriptor 5.
env -i FAKE_PY_REPORT="$dir/baseline" "$fake_python" </dev/null 5<"$here/lib.sh" >/dev/null
want_fds=$(report_lines "$dir/baseline" | grep '^fd ' | sed -e "s|^fd \([12]\) .*|fd \1 $log|" | sort -n -k2)
grep -q "^fd 5 $here/lib.sh\$" <<<"$want_fds" || fail "descriptor 5 not set up by the test"
expect_file "backend's descriptors" <(report_lines "$dir/record" | grep '^fd ' | sort -n -k2) "$want_fds
"
expect_file "backend's arguments and directory" <(report_lines "$dir/record" | grep -v '^fd ') \
"arg $root/.venv/bin/python3
arg -m
arg app.runtime
arg start
arg --mode
arg packaged
cwd $root/backend
"

# ---- the backend's end: exit code or signal
#      name      environment        exit line      launcher's code
while read -r name env_setting code_text rc; do
  new_case "$name"
  run "$dir/run" QUORVANE_ROOT="$root" QUORVANE_DATA_DIR="$data" "$env_setting"
  expect_rc $? "$rc"
  expect_file "log" "$log" "$(start_line "$root")
$(exited_line "$code_text")
"
  expect_file "stderr" "$dir/run.err" "$(<"$log")
"
done <<'CASES'
exit_7       FAKE_PY_EXIT=7     Some(7)   7
exit_255     FAKE_PY_EXIT=255   Some(255) 255
killed       FAKE_PY_SIGNAL=9   None      1
terminated   FAKE_PY_SIGNAL=15  None      1
CASES

# ---- failures before the backend starts: one message, exit code 1
fail_case() {
  local message=$1
  shift
  run "$dir/run" "$@"
  expect_rc $? 1
  expect_file "log" "$log" "$message
"
  expect_file "stderr" "$dir/run.err" "$message
"
}

new_case no_root
fail_case "QUORVANE_ROOT is not set" QUORVANE_DATA_DIR="$data"

new_case no_interpreter
rm "$root/.venv/bin/python3"
fail_case "Bundled Python not found under $root/.venv — cannot start API" \
  QUORVANE_ROOT="$root" QUORVANE_DATA_DIR="$data"

new_case no_backend
rmdir "$root/backend"
fail_case "Missing bundled backend at $root/backend" \
  QUORVANE_ROOT="$root" QUORVANE_DATA_DIR="$data"

# Without any execute bit the start fails even for root. valgrind runs
# posix_spawn's clone(CLONE_VM|CLONE_VFORK) as a plain fork, so the exec
# error of the child cannot travel back to the launcher there; the case
# is left to the runs without valgrind.
if [[ ${checker[0]:-} != valgrind ]]; then
  new_case start_eacces
  chmod 0644 "$root/.venv/bin/python3"
  fail_case "$(start_line "$root")"$'\n'"Failed to start Python runtime: Permission denied (os error 13)" \
    QUORVANE_ROOT="$root" QUORVANE_DATA_DIR="$data"
fi

finish
