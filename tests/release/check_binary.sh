#!/usr/bin/env bash
# Checks the release binary as shipped, for its target, and the notes of the
# project's own object files.
# Usage: check_binary.sh [--package-note JSON] ARCH BINARY [OBJECT...]
#   ARCH is x86_64, aarch64, armhf or s390x.
#   --package-note: the binary carries this packaging-metadata JSON in its
#   .note.package note; without it, the binary must carry no such note.
#
# What each target's binary must carry:
#   all       statically linked (no program interpreter, no shared library),
#             a RELRO segment, immediate binding, a non-executable stack and
#             no segment both writable and executable;
#   x86_64,   a static PIE: position-independent, BIND_NOW in its dynamic
#   aarch64   section;
#   armhf,    plain static (their C libraries have no static-PIE start file):
#   s390x     at a fixed address, and without a dynamic section, so nothing
#             is bound lazily: every relocation is applied at start-up.
# What the project's own objects must carry:
#   x86_64    the CET property note (IBT and SHSTK);
#   aarch64   the BTI and PAC property note.
# The linked binary carries neither note: the property is the AND over all
# objects linked, and the C library's static objects lack it. That is
# reported, not required.
set -u
package_note=
if [[ ${1-} == --package-note ]]; then
  package_note=$2
  shift 2
fi
arch=$1 bin=$2
shift 2
objects=("$@")
fail=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok: $1"; else echo "FAILED: $1"; fail=1; fi
}
lacks() { ! grep -Eq "$1" <<<"$2"; }

case $arch in
  x86_64)  machine='Advanced Micro Devices X86-64' pie=yes note='x86 feature: IBT, SHSTK' ;;
  aarch64) machine='AArch64' pie=yes note='AArch64 feature: BTI, PAC' ;;
  armhf)   machine='ARM' pie=no note='' ;;
  s390x)   machine='IBM S/390' pie=no note='' ;;
  *) echo "FAILED: no requirements known for the target '$arch'"; exit 1 ;;
esac

headers=$(readelf -hW "$bin")
programs=$(readelf -lW "$bin")
dynamic=$(readelf -dW "$bin")

check "built for $arch ($machine)" grep -Eq "Machine: +$machine\$" <<<"$headers"
if [[ $arch == armhf ]]; then
  check "hard-float ABI" grep -q 'hard-float ABI' <<<"$headers"
fi
check "no program interpreter" lacks INTERP "$programs"
check "no shared library needed" lacks NEEDED "$dynamic"
if [[ $pie == yes ]]; then
  check "position-independent executable" grep -q 'Type: *DYN' <<<"$headers"
  check "PIE flag in the dynamic section" grep -Eq 'FLAGS_1.*PIE' <<<"$dynamic"
  check "immediate binding (BIND_NOW)" grep -Eq 'BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic"
else
  check "plain static executable at a fixed address" grep -q 'Type: *EXEC' <<<"$headers"
  check "no dynamic section: nothing bound lazily" \
    grep -q 'There is no dynamic section' <<<"$dynamic"
fi
check "RELRO segment" grep -q GNU_RELRO <<<"$programs"
check "non-executable stack" grep -Eq 'GNU_STACK +(0x[0-9a-f]+ +){5}RW ' <<<"$programs"
check "no writable and executable segment" lacks 'LOAD .* RWE ' "$programs"

# The packaging-metadata note as readelf decodes it: its own section, owner
# FDO, type FDO_PACKAGING_METADATA, and the JSON whole.
notes=$(readelf --notes -W "$bin")
package_notes=$(sed -n '/^Displaying notes found in: .note.package$/,/^$/p' <<<"$notes")
if [[ -n $package_note ]]; then
  check "packaging-metadata note in .note.package, owner FDO" \
    grep -Eq '^ +FDO +0x[0-9a-f]+\s+FDO_PACKAGING_METADATA' <<<"$package_notes"
  decoded=$(sed -n 's/^.*Packaging Metadata: //p' <<<"$package_notes")
  check "packaging metadata: $package_note" test "$decoded" = "$package_note"
else
  check "no packaging-metadata note (the option is off)" lacks 'FDO_PACKAGING_METADATA' "$notes"
fi

if [[ -n $note ]]; then
  ((${#objects[@]})) || { echo "FAILED: no object files given for the $note check"; fail=1; }
  for obj in "${objects[@]}"; do
    check "$(basename "$obj"): $note" grep -q "$note" <<<"$(readelf -nW "$obj")"
  done
  if grep -q "$note" <<<"$(readelf -nW "$bin")"; then
    echo "note: the linked binary carries $note"
  else
    echo "note: the linked binary does not carry $note (the C library's static objects lack it)"
  fi
fi
exit "$fail"
