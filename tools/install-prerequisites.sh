#!/usr/bin/env bash
# Installs with apt-get what is missing of the packages this project builds
# and tests with, on Debian 12 or 13: directly as root, through sudo
# otherwise. Nothing already installed is installed again, and when nothing
# is missing it needs neither root nor the network.
#
# Usage: tools/install-prerequisites.sh [--test-tools] [--cross] [--ci]
#                                       [--fastapi] [--sbom-validator]
#   (always)      the build, the tests and the example: g++, CMake, Ninja,
#                 GoogleTest, Python with venv, binutils
#   --test-tools  what the reliability checks and the FastAPI example use:
#                 clang with its runtime (libFuzzer), ICU with pkgconf,
#                 valgrind, strace, FastAPI and uvicorn
#   --fastapi     only FastAPI and uvicorn, for the FastAPI example and its
#                 tests
#   --cross       the cross compilers for aarch64, armhf and s390x, and
#                 qemu-user with binfmt_misc to run their tests
#   --ci          what CI uses besides: file, debootstrap
#   --sbom-validator  npm (with Node.js), which runs the validator of the
#                 release archives' SBOMs; CI asks for it only where no
#                 npm is on PATH, since Node.js from elsewhere will do
#
# An entry "a|b" is satisfied by either package; when neither is installed,
# the first one apt offers is installed. That way the names follow what the
# release's archive has, not a table of releases.
set -euo pipefail

base=(g++ cmake ninja-build libgtest-dev python3 python3-venv binutils python3-pytest python3-setuptools python3-wheel python3-pip)
# libclang-rt-dev exists in Debian 12 and 13; a machine set up with the
# versioned package of clang 14 already has libFuzzer.
fastapi=(python3-fastapi python3-uvicorn)
test_tools=(clang 'libclang-rt-dev|libclang-rt-14-dev' libicu-dev pkgconf
            valgrind strace "${fastapi[@]}")
cross=(g++-aarch64-linux-gnu g++-arm-linux-gnueabihf g++-s390x-linux-gnu
       qemu-user-static binfmt-support)
ci=(file debootstrap)
sbom_validator=(npm)

usage() { sed -n '/^# Usage:/,/^#$/{/^#$/q; s/^# \{0,1\}//; p}' "$0" >&2; exit 2; }
die() { echo "install-prerequisites: $*" >&2; exit 1; }

wanted=("${base[@]}")
for option in "$@"; do
  case $option in
    --test-tools) wanted+=("${test_tools[@]}") ;;
    --fastapi) wanted+=("${fastapi[@]}") ;;
    --cross) wanted+=("${cross[@]}") ;;
    --ci) wanted+=("${ci[@]}") ;;
    --sbom-validator) wanted+=("${sbom_validator[@]}") ;;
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
if ((${#missing[@]} == 0)); then
  echo "install-prerequisites: everything is installed"
  exit 0
fi

if [[ $(id -u) == 0 ]]; then
  as_root=()
elif command -v sudo >/dev/null; then
  as_root=(sudo)
else
  die "not root and no sudo: run this as root to install ${missing[*]}"
fi
apt=(apt-get -o Acquire::Retries=3)

updated=
update() {
  echo "install-prerequisites: fetching the package lists (apt-get update)"
  "${as_root[@]}" "${apt[@]}" update -q
  updated=1
}
# The first name of each missing entry that apt offers. Where the package
# lists were never fetched (a fresh container) apt offers nothing, and
# where they are old it may not know a name: either way the lists are
# fetched once, and an entry still not offered then stops the script.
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

echo "install-prerequisites: installing ${chosen[*]}"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y -q "${chosen[@]}"
