#!/usr/bin/env bash
# Checks the release binary as shipped: no dynamic dependency at all,
# position-independent, RELRO with immediate binding, non-executable stack.
# Usage: check_binary.sh BINARY
set -u
bin=$1
fail=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok: $1"; else echo "FAILED: $1"; fail=1; fi
}
headers=$(readelf -hW "$bin")
programs=$(readelf -lW "$bin")
dynamic=$(readelf -dW "$bin")

check "position-independent executable" grep -q 'Type: *DYN' <<<"$headers"
check "PIE flag in the dynamic section" grep -Eq 'FLAGS_1.*PIE' <<<"$dynamic"
check "no program interpreter" bash -c '! grep -q INTERP <<<"$1"' _ "$programs"
check "no shared library needed" bash -c '! grep -q NEEDED <<<"$1"' _ "$dynamic"
check "RELRO segment" grep -q GNU_RELRO <<<"$programs"
check "immediate binding (full RELRO)" grep -Eq 'BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic"
check "non-executable stack" grep -Eq 'GNU_STACK +(0x[0-9a-f]+ +){5}RW ' <<<"$programs"
check "no writable and executable segment" bash -c '! grep -Eq "LOAD .* RWE " <<<"$1"' _ "$programs"
exit "$fail"
