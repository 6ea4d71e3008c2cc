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

# report_lines FILE: what the fake interpreter recorded in its report FILE
# (records "key=value", each ended by a NUL byte) about its arguments,
# working directory and descriptors, one per line: "arg A" for each
# argument in order, "cwd D", and "fd N TARGET" for each open descriptor.
# Only records of these keys are read, so no environment entry or other
# record can pass for one of them.
report_lines() {
  grep -z -E '^(argv|cwd|fd)=' "$1" | tr '\0' '\n' |
    sed -E -e 's/^argv=/arg /' -e 's/^cwd=/cwd /' -e 's/^fd=([0-9]+):/fd \1 /'
}

# The lines that `fake_python` writes for FAKE_PY_TAG=tag, FAKE_PY_LINES=n,
# split by stream: backend_lines TAG N PARITY (0: standard output, 1: error).
backend_lines() {
  local j
  for ((j = $3; j < $2; j += 2)); do "$fake_python" --line "$1" "$j"; done
}

# interleaved TEXT LIST_A LIST_B: TEXT is exactly the pieces of both
# arrays (named), each piece whole and each array in its own order, in any
# merge of the two. No piece of one array may begin like a piece of the
# other, so that the next piece is never in doubt.
interleaved() {
  local text=$1 i=0 j=0
  local -n _first=$2 _second=$3
  while [[ -n $text ]]; do
    if ((i < ${#_first[@]})) && [[ $text == "${_first[i]}"* ]]; then
      text=${text#"${_first[i]}"}
      i=$((i + 1))
    elif ((j < ${#_second[@]})) && [[ $text == "${_second[j]}"* ]]; then
      text=${text#"${_second[j]}"}
      j=$((j + 1))
    else
      return 1
    fi
  done
  ((i == ${#_first[@]} && j == ${#_second[@]}))
}

finish() {
  if [[ $failures -ne 0 ]]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "all checks passed"
  exit 0
}
