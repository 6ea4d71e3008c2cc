#!/usr/bin/env bash
# Builds the libFuzzer targets with clang++ straight from the product's
# sources and runs each for a given time.
#
#   tests/fuzz/run_fuzzers.sh SECONDS [BUILD_DIR] [TARGET...]
#
# SECONDS is the run time of each target; BUILD_DIR defaults to
# build/fuzz in the source tree; TARGETs are "path", "child_env",
# "announcement" and "http_reply" (all when none is given). The committed seeds in
# tests/fuzz/corpus/TARGET are read, never written: what a run finds goes
# to BUILD_DIR/corpus/TARGET, and a crashing input to BUILD_DIR/artifacts/. To keep a finding as a
# regression case, copy it into tests/fuzz/corpus/TARGET.
#
# Exit status: 0 when every target ran clean, 1 on a finding or a build
# error, 77 when clang++ or libFuzzer is not installed (the test is then
# skipped, not failed).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:?usage: run_fuzzers.sh SECONDS [BUILD_DIR] [TARGET...]}
build=${2:-$root/build/fuzz}
shift $(( $# >= 2 ? 2 : 1 ))
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(path child_env announcement http_reply)

cxx=${FUZZ_CXX:-}
if [[ -z $cxx ]]; then
  for c in clang++ clang++-14; do
    if command -v "$c" >/dev/null; then cxx=$c; break; fi
  done
fi
if [[ -z $cxx ]] || ! command -v "$cxx" >/dev/null; then
  echo "SKIP: clang++ is not installed"
  exit 77
fi

mkdir -p "$build"
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -fno-omit-frame-pointer -I"$root/src")

# libFuzzer comes with clang's runtime package, which may be missing.
probe=$build/probe.cc
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' > "$probe"
if ! "$cxx" "${flags[@]}" "$probe" -o "$build/probe" 2>"$build/probe.log"; then
  echo "SKIP: $cxx cannot link libFuzzer (install libclang-rt-dev: tools/install-prerequisites.sh --test-tools; details in $build/probe.log)"
  exit 77
fi

icu=()
if pkg-config --exists icu-uc 2>/dev/null; then
  icu=(-DQUORVANE_FUZZ_ICU $(pkg-config --cflags --libs icu-uc))
else
  echo "note: ICU (icu-uc) not found; the path target runs without the ICU comparison"
fi

build_target() {
  case $1 in
    path) "$cxx" "${flags[@]}" "$here/path_fuzz.cc" "$root/src/paths/path.cc" "${icu[@]}" -o "$build/path_fuzz" ;;
    child_env) "$cxx" "${flags[@]}" "$here/child_env_fuzz.cc" "$root/src/launcher/child_env.cc" -o "$build/child_env_fuzz" ;;
    announcement) "$cxx" "${flags[@]}" "$here/announcement_fuzz.cc" "$root/src/client/announcement.cc" \
                    "$root/src/client/json.cc" "$root/src/paths/path.cc" -o "$build/announcement_fuzz" ;;
    http_reply) "$cxx" "${flags[@]}" "$here/http_reply_fuzz.cc" "$root/src/client/http.cc" -o "$build/http_reply_fuzz" ;;
    *) echo "unknown target: $1" >&2; return 1 ;;
  esac
}

status=0
for t in "${targets[@]}"; do
  echo "== building $t"
  build_target "$t"
  mkdir -p "$build/corpus/$t" "$build/artifacts"
  echo "== running $t for ${seconds}s"
  # The new-inputs directory comes first; the committed seeds only seed.
  if ! "$build/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 -dict="$here/$t.dict" \
       -artifact_prefix="$build/artifacts/$t-" \
       "$build/corpus/$t" "$here/corpus/$t"; then
    echo "FAIL: $t found a problem; the input is in $build/artifacts/"
    status=1
  fi
done
exit $status
