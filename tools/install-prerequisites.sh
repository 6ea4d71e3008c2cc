#!/usr/bin/env bash
# Installs with apt-get what is missing of the packages this project builds
# and tests with, on Debian 12 or 13: directly as root, through sudo
# otherwise. Nothing already installed is installed again, and when nothing
# is missing it needs neither root nor the network.
#
# Usage: tools/install-prerequisites.sh [--test-tools] [--cross] [--ci]
#                                       [--fastapi] [--sbom-validator]
#   (always)      the build, the tests and the example: g++, CMake, Ninja,
#                 GoogleTest, libsodium (the client library's HMAC), Python
#                 with venv, pytest, setuptools, wheel and pip (the backend
#                 package's wheel and tests), binutils
#   --test-tools  what the reliability checks, the browser test and the
#                 FastAPI example use: clang with its runtime (libFuzzer),
#                 ICU with pkgconf, valgrind, strace, chromium, FastAPI,
#                 uvicorn and wsproto
#   --fastapi     only FastAPI, uvicorn and wsproto (the runner's WebSocket
#                 implementation), for the FastAPI example and its tests
#   --cross       the cross compilers for aarch64, armhf and s390x, and
#                 qemu-user to run their tests, registered with binfmt_misc
#                 where it is not (or said so where it cannot be); and
#                 Debian's libsodium-dev of each of those architectures,
#                 unpacked under /opt/quorvane-cross/<triple> (see
#                 unpack_cross_sodium)
#   --ci          what CI uses besides: file, debootstrap
#   --sbom-validator  npm (with Node.js), which runs the validator of the
#                 release archives' SBOMs; nothing when an npm on PATH
#                 will do (see usable_npm below)
#
# An entry "a|b" is satisfied by either package; when neither is installed,
# the first one apt offers is installed. That way the names follow what the
# release's archive has, not a table of releases.
#
# QUORVANE_BINFMT_MISC names binfmt_misc's directory, /proc/sys/fs/binfmt_misc
# by default, and QUORVANE_CROSS_SODIUM_ROOT where the cross targets'
# libsodium goes, /opt/quorvane-cross by default (the cross toolchain files
# read it too); its test points them at directories of its own.
set -euo pipefail

base=(g++ cmake ninja-build libgtest-dev libsodium-dev python3 python3-venv binutils python3-pytest python3-setuptools python3-wheel python3-pip)
# libclang-rt-dev exists in Debian 12 and 13; a machine set up with the
# versioned package of clang 14 already has libFuzzer.
fastapi=(python3-fastapi python3-uvicorn python3-wsproto)
test_tools=(clang 'libclang-rt-dev|libclang-rt-14-dev' libicu-dev pkgconf
            valgrind strace chromium "${fastapi[@]}")
cross=(g++-aarch64-linux-gnu g++-arm-linux-gnueabihf g++-s390x-linux-gnu
       qemu-user-static binfmt-support)
# Debian architecture and GNU triple of each cross target, for its
# libsodium-dev; cmake/toolchains/debian-cross.cmake looks in the same place.
cross_sodium=(arm64:aarch64-linux-gnu armhf:arm-linux-gnueabihf s390x:s390x-linux-gnu)
cross_sodium_root=${QUORVANE_CROSS_SODIUM_ROOT:-/opt/quorvane-cross}
ci=(file debootstrap)
sbom_validator=(npm)
# The emulators the cross tests need, as binfmt_misc names them.
qemu_binfmts=(aarch64 arm s390x)
binfmt=${QUORVANE_BINFMT_MISC:-/proc/sys/fs/binfmt_misc}
# The SBOM validator's package.json says which npm reads its lock file and
# which Node.js its packages run on.
here=.; [[ $0 != */* ]] || here=${0%/*}
validator_package=$here/../tests/release/sbom-validator/package.json

usage() { sed -n '/^# Usage:/,/^#$/{/^#$/q; s/^# \{0,1\}//; p}' "$0" >&2; exit 2; }
say() { echo "install-prerequisites: $*"; }
die() { say "$*" >&2; exit 1; }

# True when version $1 (dotted numbers, a leading v allowed) is at least $2.
at_least() {
  local -a have want
  IFS=. read -ra have <<<"${1#v}"
  IFS=. read -ra want <<<"$2"
  local i
  for ((i = 0; i < ${#want[@]}; i++)); do
    local h=${have[i]:-0} w=${want[i]}
    h=${h%%[!0-9]*}
    ((${h:-0} == w)) || { ((${h:-0} > w)); return; }
  done
}

# The lowest version of TOOL (node, npm) in the validator's "engines", as
# ">=X.Y".
engine() {
  local line
  while IFS= read -r line; do
    [[ $line =~ \"$1\":\ *\"\>=([0-9.]+)\" ]] && { echo "${BASH_REMATCH[1]}"; return; }
  done <"$validator_package"
}

# An npm on PATH will do when it reads the validator's lock file and runs
# on a Node.js its packages support: Node.js from elsewhere (nodesource,
# nvm) brings its own npm, and Debian's npm conflicts with that Node.js.
usable_npm() {
  local npm_version node_version need_npm need_node
  need_npm=$(engine npm) need_node=$(engine node)
  npm_version=$(npm --version 2>/dev/null) || return 1
  node_version=$(node --version 2>/dev/null) || return 1
  if at_least "$npm_version" "$need_npm" && at_least "$node_version" "$need_node"; then
    say "npm $npm_version with Node.js ${node_version#v} on PATH will do for the SBOM validator"
  else
    say "npm $npm_version with Node.js ${node_version#v} on PATH is too old for the SBOM" \
        "validator (npm $need_npm and Node.js $need_node or later): Debian's npm is wanted"
    return 1
  fi
}

wanted=("${base[@]}")
register= cross_targets=
for option in "$@"; do
  case $option in
    --test-tools) wanted+=("${test_tools[@]}") ;;
    --fastapi) wanted+=("${fastapi[@]}") ;;
    --cross) wanted+=("${cross[@]}"); register=1 cross_targets=1 ;;
    --ci) wanted+=("${ci[@]}") ;;
    --sbom-validator) usable_npm || wanted+=("${sbom_validator[@]}") ;;
    -h|--help) usage ;;
    *) echo "install-prerequisites: unknown option $option" >&2; usage ;;
  esac
done

installed() {
  [[ $(dpkg-query -W -f='${Status}' "$1" 2>/dev/null) == "install ok installed" ]]
}
# True when apt has a version of the package to install.
offered() {
  local candidate
  candidate=$(LC_ALL=C apt-cache policy "$1" 2>/dev/null | sed -n 's/^ *Candidate: *//p')
  [[ -n $candidate && $candidate != "(none)" ]]
}

missing=()
for entry in "${wanted[@]}"; do
  IFS='|' read -ra names <<<"$entry"
  have=
  for name in "${names[@]}"; do
    if installed "$name"; then have=1; break; fi
  done
  [[ $have ]] || missing+=("$entry")
done
# How to act as root: directly, through sudo, or not at all (empty, and
# false).
root_command() {
  if [[ $(id -u) == 0 ]]; then
    as_root=()
  elif command -v sudo >/dev/null; then
    as_root=(sudo)
  else
    return 1
  fi
}
apt=(apt-get -o Acquire::Retries=3)

updated=
update() {
  say "fetching the package lists (apt-get update)"
  "${as_root[@]}" "${apt[@]}" update -q
  updated=1
}

install_missing() {
  root_command || die "not root and no sudo: run this as root to install ${missing[*]}"
  # The first name of each missing entry that apt offers. Where the package
  # lists were never fetched (a fresh container) apt offers nothing, and
  # where they are old it may not know a name: either way the lists are
  # fetched once, and an entry still not offered then stops the script.
  local entry name pick names
  while :; do
    chosen=() not_found=()
    for entry in "${missing[@]}"; do
      IFS='|' read -ra names <<<"$entry"
      pick=
      for name in "${names[@]}"; do
        if offered "$name"; then pick=$name; break; fi
      done
      if [[ $pick ]]; then chosen+=("$pick"); else not_found+=("${entry//|/ or }"); fi
    done
    ((${#not_found[@]})) || break
    if [[ $updated ]]; then
      printf 'install-prerequisites: apt offers no package named %s\n' "${not_found[@]}" >&2
      die "stopped, with the package lists just fetched; nothing was installed"
    fi
    update
  done

  say "installing ${chosen[*]}"
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y -q "${chosen[@]}"
}

# True when an enabled binfmt_misc entry runs ARCH's programs with qemu:
# Debian's qemu-ARCH, or another tool's entry (a container host's, say)
# whose interpreter is a qemu for ARCH.
binfmt_registered() {
  local arch=$1 entry line first
  for entry in "$binfmt"/*; do
    [[ -f $entry && ${entry##*/} != register && ${entry##*/} != status ]] || continue
    { read -r first && [[ $first == enabled ]]; } <"$entry" 2>/dev/null || continue
    [[ ${entry##*/} == "qemu-$arch" ]] && return 0
    while read -r line; do
      [[ $line =~ ^interpreter\ .*/(qemu-$arch(-static)?|$arch-binfmt-P)$ ]] && return 0
    done <"$entry"
  done
  return 1
}

# The cross tests run the target's launcher from the emulated test
# programs, through binfmt_misc. Nothing registers qemu-user in a
# container, so it is done here where it is missing; where it cannot be
# (an unprivileged container, whose kernel settings belong to the host),
# that is said and the script goes on: everything else still works.
register_qemu() {
  local arch missing_qemu=() registered=() reason= out
  for arch in "${qemu_binfmts[@]}"; do
    binfmt_registered "$arch" || missing_qemu+=("qemu-$arch")
  done
  if ((${#missing_qemu[@]} == 0)); then
    say "qemu-user is registered with binfmt_misc (${qemu_binfmts[*]})"
    return
  fi
  if ! root_command; then
    reason="not root and no sudo"
  elif [[ ! -e $binfmt/register ]] &&
       ! out=$("${as_root[@]}" mount -t binfmt_misc binfmt_misc "$binfmt" 2>&1); then
    reason="binfmt_misc is not mounted and cannot be mounted here: ${out##*$'\n'}"
  else
    for arch in "${missing_qemu[@]#qemu-}"; do
      # --import registers a format that binfmt-support has not imported
      # yet; one imported before, but disabled, needs --enable.
      "${as_root[@]}" update-binfmts --import "qemu-$arch" >/dev/null 2>&1 || true
      binfmt_registered "$arch" ||
        out=$("${as_root[@]}" update-binfmts --enable "qemu-$arch" 2>&1) || true
      if binfmt_registered "$arch"; then
        registered+=("qemu-$arch")
      else
        reason="update-binfmts could not enable it${out:+: ${out##*$'\n'}}"
      fi
    done
  fi
  ((${#registered[@]} == 0)) || say "registered ${registered[*]} with binfmt_misc"
  if [[ $reason ]]; then
    local left=() name
    for name in "${missing_qemu[@]}"; do
      [[ " ${registered[*]} " == *" $name "* ]] || left+=("$name")
    done
    say "cannot register ${left[*]} with binfmt_misc ($reason)." \
        "The cross tests fail with \"Exec format error\" until the host registers" \
        "them (update-binfmts --enable, as root outside the container); going on" >&2
  fi
}

# Debian's libsodium-dev of each cross target, the static archive the client
# library links in. Installed the multiarch way (libsodium-dev:arm64) it
# would drag in the target's libc6, which must have the very version of the
# host's: that fails for s390x, whose libc6 no longer gets the security
# updates the host's does, and breaks for any target whenever the archive
# has built a libc6 update for amd64 before the others. The cross compilers
# use their own C library (libc6-dev-*-cross) anyway, so the package is
# fetched as a file, checked by apt against the signed archive like any
# package it installs, and unpacked by dpkg-deb into
# /opt/quorvane-cross/<triple>, laid out like the cross compiler's
# /usr/<triple> (include/, lib/), with the package's DEBIAN/control beside
# it: the SBOM takes the package's name and version from there. The package
# lists of the targets are fetched for this alone; apt's own configuration
# is left as it is.
unpack_cross_sodium() {
  local entry deb_arch triple absent=() arch_options=() started=$SECONDS
  for entry in "${cross_sodium[@]}"; do
    IFS=: read -r deb_arch triple <<<"$entry"
    [[ -f $cross_sodium_root/$triple/DEBIAN/control && -f $cross_sodium_root/$triple/lib/libsodium.a ]] ||
      absent+=("$entry")
  done
  if ((${#absent[@]} == 0)); then
    say "libsodium-dev is unpacked for the cross targets in $cross_sodium_root"
    return
  fi
  root_command || die "not root and no sudo: run this as root to unpack libsodium-dev for the cross targets"
  arch_options=(-o "APT::Architectures::=$(dpkg --print-architecture)")
  for entry in "${absent[@]}"; do arch_options+=(-o "APT::Architectures::=${entry%%:*}"); done
  local work
  work=$(mktemp -d)
  # apt downloads as its own user where it can.
  chmod 755 "$work"
  say "fetching the package lists of ${absent[*]%%:*} for their libsodium-dev"
  "${as_root[@]}" "${apt[@]}" "${arch_options[@]}" update -q >/dev/null
  for entry in "${absent[@]}"; do
    IFS=: read -r deb_arch triple <<<"$entry"
    (cd "$work" && "${as_root[@]}" "${apt[@]}" "${arch_options[@]}" download -q "libsodium-dev:$deb_arch") \
      >/dev/null 2>&1 || { rm -rf "$work"; die "apt-get download libsodium-dev:$deb_arch failed"; }
    local deb=("$work"/libsodium-dev_*_"$deb_arch".deb) unpacked=$work/$triple
    "${as_root[@]}" dpkg-deb -R "${deb[0]}" "$unpacked"
    # The static archive and the headers only: the .so link and the .pc name
    # files of the target's /usr that are not there.
    "${as_root[@]}" bash -euc '
      cd "$1"; mkdir lib
      mv "usr/lib/$2/libsodium.a" lib/; mv usr/include usr/share .; rm -rf usr DEBIAN/md5sums
      mkdir -p "$3"; rm -rf "$3/$2"; mv "$1" "$3/$2"' _ "$unpacked" "$triple" "$cross_sodium_root"
    say "unpacked ${deb[0]##*/} into $cross_sodium_root/$triple"
  done
  rm -rf "$work"
  say "libsodium-dev for the cross targets took $((SECONDS - started)) s"
}

started=$SECONDS
if ((${#missing[@]} == 0)); then
  say "everything is installed"
else
  install_missing
  say "installing took $((SECONDS - started)) s"
fi
[[ ! $cross_targets ]] || unpack_cross_sodium
[[ ! $register ]] || register_qemu
