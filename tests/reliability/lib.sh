# Shared pieces of the reliability scripts: a temporary install with the
# fake interpreter, running the launcher with an exact environment, and
# byte-exact comparisons that report every mismatch before failing.

set -uo pipefail

failures=0
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-rel.XXXXXX")
trap 'if [[ $failures -eq 0 ]]; then rm -rf "$work"; else echo "kept: $work"; fi' EXIT

fail() {
  echo "FAIL [$case_name]: $*"
  failures=$((failures + 1))
}

# make_install DIR FAKE_PYTHON: DIR/root with .venv/bin/python3 and backend/,
# DIR/data as the data directory.
make_install() {
  mkdir -p "$1/root/.venv/bin" "$1/root/backend" "$1/data"
  cp "$2" "$1/root/.venv/bin/python3"
}

start_line() {
  printf 'Starting Quorvane runtime: %s/.venv/bin/python3 -m app.runtime start --mode packaged (root=%s)\n' "$1" "$1"
}

# expect_file NAME FILE EXPECTED_TEXT: the file holds exactly the text. FILE
# may be a process substitution; it is read once.
expect_file() {
  local what=$1 file=$2 want=$3
  if [[ ! -e $file ]]; then
    [[ -z $want ]] || fail "$what: $file does not exist"
    return
  fi
  cat "$file" >"$work/.got"
  printf '%s' "$want" >"$work/.want"
  if ! cmp -s "$work/.got" "$work/.want"; then
    fail "$what differs (- expected, + got)"
    diff -u "$work/.want" "$work/.got" | tail -n +3 | head -20 | sed 's/^/    /'
  fi
}

expect_rc() {
  [[ $1 -eq $2 ]] || fail "exit code $1, expected $2"
}

# A case directory with a fresh install; sets $dir, $root, $data, $log.
new_case() {
  case_name=$1
  dir=$work/$1
  make_install "$dir" "$fake_python"
  root=$dir/root
  data=$dir/data
  log=$data/logs/sidecar.log
}

# The lines that `fake_python` writes for REL_TAG=tag, REL_LINES=n, split
# by stream: backend_lines TAG N PARITY (0: standard output, 1: error).
backend_lines() {
  local j
  for ((j = $3; j < $2; j += 2)); do "$fake_python" --line "$1" "$j"; done
}

finish() {
  if [[ $failures -ne 0 ]]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "all checks passed"
  exit 0
}
