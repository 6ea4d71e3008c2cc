#!/usr/bin/env bash
# Faults of the system calls and library calls that can fail in the field,
# injected with strace (into the launcher only, not the backend) or with a
# preloaded shim. Each case checks the launcher's exact lines in the
# sidecar log, on standard error and standard output, and its exit code:
# every line that could be written arrives whole.
#
#   faults.sh LAUNCHER DYNAMIC_LAUNCHER SHIM FAKE_PYTHON
#
# LAUNCHER may be statically linked (strace does not mind); the shim needs
# DYNAMIC_LAUNCHER. Exits 77 when strace is missing or cannot trace here.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
launcher=$1
dyn_launcher=$2
shim=$3
fake_python=$4
source "$here/lib.sh"

if ! command -v strace >/dev/null || ! strace -qq -o /dev/null true 2>/dev/null; then
  echo "SKIP: strace is missing or cannot trace in this environment"
  exit 77
fi

# Text of the backend's lines with tag f: all four in order, those on
# standard output (even) and those on standard error (odd). Kept with
# their final line feed.
all_lines=$(for j in 0 1 2 3; do "$fake_python" --line f $j; done)$'\n'
out_lines=$(backend_lines f 4 0)$'\n'
err_lines=$(backend_lines f 4 1)$'\n'
exit3=$'Python runtime exited with code Some(3)\n'

# run_with COMMAND...: runs COMMAND (settings, a tracer, the launcher) with
# the install's environment and a backend that writes four lines and exits
# with 3. Output goes to $dir/run.out and $dir/run.err.
case_env() {
  env -i QUORVANE_ROOT="$root" QUORVANE_DATA_DIR="$data" FAKE_PY_TAG=f FAKE_PY_LINES=4 \
    FAKE_PY_EXIT=3 FAKE_PY_REPORT="$dir/record" "$@"
}
run_with() {
  case_env "$@" </dev/null >"$dir/run.out" 2>"$dir/run.err"
}

# LeakSanitizer cannot work under ptrace; leaks are the business of the
# runs without strace.
traced() {
  run_with ASAN_OPTIONS=detect_leaks=0 strace -qq -o "$dir/trace" "$@" "$launcher"
}

# The same as run_with and traced, started with descriptors 0 and 1
# closed; $dir/run.out is left empty.
run_without_0_1() {
  case_env "$@" <&- >&- 2>"$dir/run.err"
  local rc=$?
  : >"$dir/run.out"
  return $rc
}
traced_without_0_1() {
  run_without_0_1 ASAN_OPTIONS=detect_leaks=0 strace -qq -o "$dir/trace" "$@" "$launcher"
}

# A new case; $S is its start line.
fault_case() {
  new_case "$1"
  S=$(start_line "$root")$'\n'
}

check() {
  local rc=$1 want_rc=$2 want_log=$3 want_err=$4 want_out=$5
  expect_rc "$rc" "$want_rc"
  expect_file "log" "$log" "$want_log"
  expect_file "stderr" "$dir/run.err" "$want_err"
  expect_file "stdout" "$dir/run.out" "$want_out"
}

# ---- open of the log: interrupted (retried), failing for every line, for
#      the backend's output only, or for the exit line only. When the
#      backend's log does not open it writes to the launcher's own output.
#      Each open of the log is two openat calls on logs/ (strace's -P also
#      takes a call on a descriptor of it): logs/ itself, then the log in
#      it; the faults hit the second.
fault_case open_eintr
traced -P "$data/logs" -e inject=openat:error=EINTR:when=2
check $? 3 "$S$all_lines$exit3" "$S$exit3" ""

fault_case open_fails_always
traced -P "$data/logs" -e inject=openat:error=EACCES:when=2+2
check $? 3 "" "$S$err_lines$exit3" "$out_lines"

fault_case open_fails_for_backend
traced -P "$data/logs" -e inject=openat:error=ENFILE:when=4
check $? 3 "$S$exit3" "$S$err_lines$exit3" "$out_lines"

fault_case open_fails_for_exit_line
traced -P "$data/logs" -e inject=openat:error=EACCES:when=6
check $? 3 "$S$all_lines" "$S$exit3" ""

# ---- writes to the log: a failed or empty write drops the rest of that
#      line only; interrupted writes are repeated.
fault_case write_fails_message
traced -P "$log" -e inject=write:error=ENOSPC:when=1
check $? 3 "$all_lines$exit3" "$S$exit3" ""

fault_case write_fails_line_feed
traced -P "$log" -e inject=write:error=EIO:when=2
check $? 3 "${S%$'\n'}$all_lines$exit3" "$S$exit3" ""

fault_case write_writes_nothing
traced -P "$log" -e inject=write:retval=0:when=1
check $? 3 "$all_lines$exit3" "$S$exit3" ""

fault_case write_interrupted
traced -P "$log" -e inject=write:error=EINTR:when=1..3
check $? 3 "$S$all_lines$exit3" "$S$exit3" ""

# Short writes and interruptions on every write, to the log and to
# standard error alike: both copies of each line still arrive whole.
fault_case short_writes
run_with LD_PRELOAD="$shim" ASAN_OPTIONS=verify_asan_link_order=0 REL_FAULT=short_write \
  "$dyn_launcher"
check $? 3 "$S$all_lines$exit3" "$S$exit3" ""

# ---- the descriptor probe: when poll cannot be used, F_GETFD finds the
#      closed descriptors, which are reopened on /dev/null before any log
#      is opened. The backend sees them as its standard input and the log
#      as 1 and 2, and nothing of the launcher's own.
env -i FAKE_PY_REPORT="$work/baseline" "$fake_python" </dev/null >/dev/null
for err in EINVAL EAGAIN ENOMEM; do
  fault_case "poll_$err"
  traced_without_0_1 -e inject=poll,ppoll:error=$err
  check $? 3 "$S$all_lines$exit3" "$S$exit3" ""
  # The launcher itself must have found them closed, not strace.
  grep -q '^fcntl(0, F_GETFD) *= -1 EBADF' "$dir/trace" || fail "descriptor 0 was not closed at start"
  want_fds=$(report_lines "$work/baseline" | grep '^fd ' | sed -e "s|^fd \\([12]\\) .*|fd \\1 $log|" | sort -n -k2)
  expect_file "backend's descriptors" <(report_lines "$dir/record" | grep '^fd ' | sort -n -k2) "$want_fds
"
done

# Any other failure of the probe leaves no safe way on: exit code 1
# before anything is opened or started.
fault_case poll_eperm
traced -e inject=poll,ppoll:error=EPERM
check $? 1 "" "" ""
[[ ! -e $dir/record ]] || fail "the backend was started"

# A standard descriptor is closed and /dev/null cannot be opened, or not
# duplicated onto the second closed number: nowhere is safe to write, so
# the launcher exits 1 without a word, before it creates or starts
# anything. (dup fails through the shim: the sanitizers' runtime moves its
# own files off 0 to 2 with dup and would retry an injected failure
# forever.)
for fault in open dup; do
  fault_case "devnull_${fault}_fails"
  if [[ $fault == open ]]; then
    traced_without_0_1 -P /dev/null -e inject=openat:error=ENOENT
    rc=$?
    grep -Eq '^openat\(.*"/dev/null".* = -1 ENOENT .*\(INJECTED\)' "$dir/trace" \
      || fail "the fault was not injected"
  else
    run_without_0_1 LD_PRELOAD="$shim" ASAN_OPTIONS=verify_asan_link_order=0 REL_FAULT=dup:24 \
      "$dyn_launcher"
    rc=$?
  fi
  check $rc 1 "" "" ""
  [[ ! -e $data/logs && ! -e $dir/record ]] || fail "the launcher carried on"
done

# ---- the second log descriptor cannot be made: the backend inherits the
#      launcher's standard output and error, and nothing of the log.
fault_case dup_fails
traced -P "$log" -e inject=fcntl:error=EMFILE
check $? 3 "$S$exit3" "$S$err_lines$exit3" "$out_lines"
# Only the backend's own arguments and descriptors: the report also lists
# the launcher's, which hold the log.
record=$(report_lines "$dir/record")
grep -q "^fd 1 $dir/run.out\$" <<<"$record" && grep -q "^fd 2 $dir/run.err\$" <<<"$record" \
  || fail "backend's output is not the launcher's"
! grep -q "$log" <<<"$record" || fail "a log descriptor reached the backend"

# ---- the start fails: in the set-up of file actions and attributes (a
#      library call, so the shim), or in creating the process (clone).
failed_start() {
  check "$1" 1 "${S}Failed to start Python runtime: $2"$'\n' \
    "${S}Failed to start Python runtime: $2"$'\n' ""
  [[ ! -e $dir/record ]] || fail "the backend was started"
}

for fn in posix_spawn_file_actions_init posix_spawnattr_init posix_spawn_file_actions_adddup2 \
          posix_spawn_file_actions_addchdir_np posix_spawnattr_setsigdefault \
          posix_spawnattr_setflags posix_spawnp; do
  fault_case "$fn"
  run_with LD_PRELOAD="$shim" ASAN_OPTIONS=verify_asan_link_order=0 REL_FAULT="$fn:12" \
    "$dyn_launcher"
  failed_start $? "Cannot allocate memory (os error 12)"
done

fault_case clone_fails
traced -e inject=clone,clone3:error=EAGAIN
failed_start $? "Resource temporarily unavailable (os error 11)"

# ---- the wait: an interruption is repeated and the real status comes
#      through; a failure is the start-failure message with exit code 1.
fault_case wait_interrupted
traced -e trace=wait4 -e inject=wait4:error=EINTR:when=1
check $? 3 "$S$all_lines$exit3" "$S$exit3" ""
[[ $(grep -c '^wait4(' "$dir/trace") -eq 2 ]] || fail "wait4 not repeated exactly once"

# The backend runs on after the launcher has given up on it, and its lines
# reach the log after the start line wherever they fall: a launcher line is
# two writes, the message and its line feed, and a line of the backend's
# may land between them. Whole lines, each writer's in its own order, are
# all the log promises here.
fault_case wait_fails
traced -e inject=wait4:error=ECHILD:when=1
rc=$?
F='Failed to start Python runtime: No child processes (os error 10)'
launcher_writes=("$F" $'\n')
backend_writes=()
for j in 0 1 2 3; do backend_writes+=("$("$fake_python" --line f $j)"$'\n'); done
want_bytes=$(printf '%s' "$S$F"$'\n'"$all_lines" | wc -c)
for _ in $(seq 100); do
  [[ $(stat -c %s "$log" 2>/dev/null || echo 0) -ge $want_bytes ]] && break
  sleep 0.05
done
expect_rc $rc 1
expect_file "stderr" "$dir/run.err" "$S$F"$'\n'
text=$(cat "$log"; printf x)
text=${text%x}
[[ $text == "$S"* ]] && interleaved "${text#"$S"}" launcher_writes backend_writes \
  || { fail "log is not the start line, then the launcher's and the backend's writes"; sed -n l "$log"; }

finish
