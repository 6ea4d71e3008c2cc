#!/usr/bin/env bash
# The system calls of one open of the sidecar log in a data directory only
# the user can write, counted with strace: at most seven (the open itself,
# the look at logs/ and at the directory that holds it, the close of
# logs/), for each of a launch's three opens. Exits 77 when strace is
# missing or cannot trace here.
#
#   log_open_cost.sh PROBE
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
probe=$1
source "$here/lib.sh"
case_name=log_open_cost

if ! command -v strace >/dev/null || ! strace -qq -o /dev/null true 2>/dev/null; then
  echo "SKIP: strace is missing or cannot trace in this environment"
  exit 77
fi

# A data directory as the launcher leaves it (logs/ there, the log too) and
# one where the first open makes logs/: the count is of the usual case.
data=$work/data
mkdir -p "$data/logs"
chmod 0755 "$data" "$data/logs"
: >"$data/logs/sidecar.log"
# LeakSanitizer cannot work under ptrace; and the memory an allocator
# maps (a sanitizer's does, for the first strings) is not the log's cost.
ASAN_OPTIONS=detect_leaks=0 strace -qq -o "$work/trace" "$probe" "$data" || fail "the probe failed"
counts=$(awk '/^getppid\(/ { if (inside) { print n; inside = 0 } else { inside = 1; n = 0 }; next }
              /^(mmap|munmap|mremap|madvise|brk)\(/ { next }
              inside { n++ }' "$work/trace")
echo "system calls per open: $(echo $counts)"
[[ $(wc -w <<<"$counts") -eq 3 ]] || fail "expected three opens in the trace"
for n in $counts; do
  [[ $n -le 7 ]] || fail "$n system calls for one open, at most 7 allowed"
done
[[ $failures -eq 0 ]] || sed -n '/^getppid/,/^getppid/p' "$work/trace" | sed 's/^/    /'
finish
