#!/usr/bin/env bash
# `cmake --install` of a build into a temporary prefix: the launcher where it
# always was, the client library, its header and pkg-config file beside it;
# then a C program built through pkg-config alone, against the shared
# library and against the static archive, and run.
# Usage: install_test.sh CMAKE BUILD_DIR BINDIR LIBDIR C_COMPILER TEST_SOURCE VERSION [CFLAG...]
#   CFLAG: the build's own C flags (a sanitized build's runtime must come
#   first in a program that loads its library).
set -euo pipefail
cmake=$1 build=$2 bindir=$3 libdir=$4 cc=$5 source=$6 version=$7
shift 7
build_flags=("$@")
# pkg-config is a test tool here (tools/install-prerequisites.sh
# --test-tools), not something the build needs.
command -v pkg-config >/dev/null ||
  { echo "SKIP: no pkg-config on PATH (Debian: pkgconf)"; exit 77; }
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
fail=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok: $1"; else echo "FAILED: $1"; fail=1; fi
}

"$cmake" --install "$build" --prefix "$tree" >/dev/null
for f in "$bindir/quorvane_backend_sidecar" "$libdir/libquorvane_client.so.1" \
         "$libdir/libquorvane_client.a" include/quorvane/client.h \
         "$libdir/pkgconfig/quorvane-client.pc"; do
  check "installs $f" test -f "$tree/$f"
done
check "installs the link libquorvane_client.so -> libquorvane_client.so.1..." \
  test "$(readlink -f "$tree/$libdir/libquorvane_client.so")" = \
       "$(readlink -f "$tree/$libdir/libquorvane_client.so.1")"

# The prefix is found from the .pc file's own place: the tree is moved
# first, as an unpacked release archive is put anywhere.
moved=$tree/moved
mkdir "$moved"
mv "$tree/$(cut -d/ -f1 <<<"$libdir")" "$tree/include" "$moved/"
export PKG_CONFIG_PATH=$moved/$libdir/pkgconfig PKG_CONFIG_LIBDIR=
check "pkg-config knows quorvane-client $version" \
  test "$(pkg-config --modversion quorvane-client)" = "$version"
read -ra cflags <<<"$(pkg-config --cflags quorvane-client)"
read -ra libs <<<"$(pkg-config --libs quorvane-client)"
read -ra static_libs <<<"$(pkg-config --static --libs quorvane-client)"
# Linked statically: the same flags, the archive chosen over the .so.
static_libs=("${static_libs[@]/#-lquorvane_client/-l:libquorvane_client.a}")

if "$cc" "${build_flags[@]}" -std=c99 -o "$tree/shared" "$source" "${cflags[@]}" "${libs[@]}"; then
  check "a C program built through pkg-config runs against the shared library" \
    env LD_LIBRARY_PATH="$moved/$libdir" "$tree/shared" "$version"
else
  check "a C program builds through pkg-config --cflags --libs" false
fi
if "$cc" "${build_flags[@]}" -std=c99 -o "$tree/static" "$source" "${cflags[@]}" "${static_libs[@]}"; then
  check "needs no libquorvane_client.so when linked with the archive" \
    bash -c "! readelf -d '$tree/static' | grep -q libquorvane_client"
  check "a C program built through pkg-config --static runs with the archive linked in" \
    "$tree/static" "$version"
else
  check "a C program builds through pkg-config --static --libs" false
fi
exit $fail
