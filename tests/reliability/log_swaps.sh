#!/usr/bin/env bash
# The sidecar log in a data directory another user can write (a shared
# group, mode 0775): that user exchanges logs/ (renameat2 RENAME_EXCHANGE)
# with an entry of its own that leads to a directory of its own, whose
# sidecar.log is a link to a file of the user's. Nothing may ever be
# appended to that file. Two ways:
#   - deterministic: the preloaded shim exchanges the two entries around
#     every open of the log, after every look the launcher takes and before
#     the open, and back again before any look after it;
#   - a bounded race: uid 65534 exchanges them in a loop while the
#     launcher runs hundreds of whole launches.
# Each in two shapes: logs/ a link to the user's private directory, and
# logs/ that directory itself.
#
#   log_swaps.sh LAUNCHER DYNAMIC_LAUNCHER SHIM FAKE_PYTHON SWAPPER
#
# Exits 77 when not root or setpriv is missing (the other user is uid
# 65534).
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
launcher=$1
dyn_launcher=$2
shim=$3
fake_python=$4
swapper=$5
source "$here/lib.sh"

if [[ $(id -u) -ne 0 ]] || ! command -v setpriv >/dev/null; then
  echo "SKIP: needs root and setpriv to act as uid 65534"
  exit 77
fi
nobody=65534
chmod 0755 "$work"  # the other user must reach the data directory
cp "$swapper" "$work/swapper"

all_lines=$(for j in 0 1 2 3; do "$fake_python" --line s $j; done)$'\n'
out_lines=$(backend_lines s 4 0)$'\n'
err_lines=$(backend_lines s 4 1)$'\n'
exit3=$'Python runtime exited with code Some(3)\n'

# swap_case NAME SHAPE: a case whose data directory the group of uid 65534
# may write, with the user's file $secret, the user's private directory
# $mine, logs/ as SHAPE ("link" to $mine, or "dir": $mine is logs/ itself),
# and the other user's entry "other" leading to its directory, whose
# sidecar.log is a link to $secret.
swap_case() {
  new_case "$1"
  chown 0:$nobody "$data"
  chmod 0775 "$data"
  secret=$dir/secret
  printf 'secret\n' >"$secret"
  chmod 0600 "$secret"
  mkdir -m 0755 "$dir/theirs"
  ln -s "$secret" "$dir/theirs/sidecar.log"
  chown -h $nobody:$nobody "$dir/theirs" "$dir/theirs/sidecar.log"
  if [[ $2 == link ]]; then
    mine=$dir/mine
    mkdir -m 0700 "$mine"
    ln -s "$mine" "$data/logs"
    ln -s "$dir/theirs" "$data/other"
    chown -h $nobody:$nobody "$data/other"
  else
    mine=$data/logs
    mkdir -m 0700 "$mine"
    mv "$dir/theirs" "$data/other"
  fi
  S=$(start_line "$root")$'\n'
}

launch() {
  env -i QUORVANE_ROOT="$root" QUORVANE_DATA_DIR="$data" FAKE_PY_TAG=s FAKE_PY_LINES=4 \
    FAKE_PY_EXIT=3 "$@" </dev/null >"$dir/run.out" 2>"$dir/run.err"
}

secret_untouched() {
  expect_file "the user's file" "$secret" $'secret\n'
}

# ---- deterministic: exchanged around every open of the log
for shape in link dir; do
  swap_case "exchange_$shape" $shape
  launch LD_PRELOAD="$shim" ASAN_OPTIONS=verify_asan_link_order=0 \
    REL_FAULT="exchange:$data/logs:$data/other" "$dyn_launcher"
  expect_rc $? 3
  secret_untouched
  if [[ $shape == link ]]; then
    # A link at logs/ is not followed where others can write the data
    # directory: the lines go to the launcher's own output.
    refused="Not writing to $log: other users can write to its directory, and its directory is a symbolic link"$'\n'
    expect_file "stderr" "$dir/run.err" "$refused$S$err_lines$exit3"
    expect_file "stdout" "$dir/run.out" "$out_lines"
    expect_file "the user's log" "$mine/sidecar.log" ""
  else
    expect_file "stderr" "$dir/run.err" "$S$exit3"
    expect_file "the user's log" "$mine/sidecar.log" "$S$all_lines$exit3"
  fi
done

# ---- the race: uid 65534 exchanging all the while
for shape in link dir; do
  swap_case "race_$shape" $shape
  setpriv --reuid=$nobody --regid=$nobody --clear-groups \
    "$work/swapper" "$data/logs" "$data/other" >"$dir/swaps" 2>&1 &
  swapper_pid=$!
  for _ in $(seq 100); do
    launch "$launcher"
    rc=$?
    [[ $rc -eq 3 ]] || { fail "exit code $rc"; break; }
  done
  kill -TERM $swapper_pid
  wait $swapper_pid || fail "the other user never exchanged the entries: $(cat "$dir/swaps")"
  echo "$case_name: 100 launches, $(cat "$dir/swaps")"
  secret_untouched
done

finish
