#!/usr/bin/env bash
# The choices of tools/install-prerequisites.sh, one case a line: who runs
# it, what is installed and what apt offers before and after an update (a
# fresh container, whose package lists were never fetched, offers
# nothing). id, sudo, apt-get, apt-cache and dpkg-query are stand-ins that record what was asked of
# them, so nothing is installed and no network is used.
# Usage: install_prerequisites_test.sh SCRIPT
set -euo pipefail
script=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

P="python3-pytest python3-setuptools python3-wheel python3-pip"  # the backend package's
B="g++ cmake ninja-build libgtest-dev python3 python3-venv binutils $P"
T="clang libclang-rt-dev libicu-dev pkgconf valgrind strace python3-fastapi python3-uvicorn"
B1="g++ libgtest-dev python3 python3-venv binutils $P"            # no cmake, no ninja-build
B2="g++ ninja-build libgtest-dev python3 python3-venv binutils $P"  # no cmake
T_NO_UV="clang libclang-rt-dev libicu-dev pkgconf valgrind strace python3-fastapi"
T_NO_RT="clang libicu-dev pkgconf valgrind strace python3-fastapi python3-uvicorn"
X="g++-aarch64-linux-gnu g++-arm-linux-gnueabihf g++-s390x-linux-gnu qemu-user-static binfmt-support file debootstrap"

# The stand-ins read the case's files in $QP_CASE: uid, installed, offered,
# offered-after-update; apt-get writes calls.
make_stubs() {
  local bin=$1 b=$BASH
  mkdir -p "$bin"
  printf '#!%s\n%s\n' "$b" 'read -r u <"$QP_CASE/uid"; echo "$u"' >"$bin/id"
  printf '#!%s\n%s\n' "$b" 'SUDO=1 exec "$@"' >"$bin/sudo"
  cat >"$bin/dpkg-query" <<EOF
#!$b
for n in \$(<"\$QP_CASE/installed"); do
  [[ \$n == "\${@: -1}" ]] && { printf 'install ok installed'; exit 0; }
done
exit 1
EOF
  cat >"$bin/apt-cache" <<EOF
#!$b
[[ \$1 == policy ]] || exit 100
for n in \$(<"\$QP_CASE/offered"); do
  [[ \$n == "\$2" ]] && { printf '%s:\n  Installed: (none)\n  Candidate: 1.0-1\n' "\$n"; exit 0; }
done
exit 0
EOF
  # Logs "[sudo ]ACTION PACKAGE..." with the options left out.
  cat >"$bin/apt-get" <<EOF
#!$b
words=()
for a in "\$@"; do [[ \$a == -* || \$a == *=* ]] || words+=("\$a"); done
echo "\${SUDO:+sudo }\${words[*]}" >>"\$QP_CASE/calls"
if [[ \${words[0]} == update ]]; then
  printf '%s\n' "\$(<"\$QP_CASE/offered-after-update")" >"\$QP_CASE/offered"
elif [[ \${words[0]} == install && \$DEBIAN_FRONTEND != noninteractive ]]; then
  echo "install without DEBIAN_FRONTEND=noninteractive" >&2; exit 1
fi
EOF
  chmod +x "$bin"/*
  # Linked after the chmod, which would follow the links to the real tools.
  for tool in sed env; do ln -s "$(command -v "$tool")" "$bin/$tool"; done
}

failures=0 n=0
# NAME | UID | SUDO | INSTALLED | OFFERED | OFFERED AFTER UPDATE |
# OPTIONS | EXIT | APT-GET CALLS (";" between) | OUTPUT CONTAINS
run_case() {
  local name=$1 uid=$2 sudo=$3 installed=$4 offered=$5 after=$6
  local options=$7 want_rc=$8 want_calls=$9 want_out=${10}
  local c=$work/$((++n)) rc=0 out calls
  mkdir -p "$c"
  make_stubs "$c/bin"
  [[ $sudo == yes ]] || rm "$c/bin/sudo"
  echo "$uid" >"$c/uid"
  echo "$installed" >"$c/installed"
  echo "$offered" >"$c/offered"
  echo "$after" >"$c/offered-after-update"
  : >"$c/calls"
  # shellcheck disable=SC2086  # the options are words
  out=$(env -u DEBIAN_FRONTEND QP_CASE="$c" PATH="$c/bin" "$BASH" "$script" $options 2>&1) || rc=$?
  calls=$(sed -e ':a' -e 'N;$!ba' -e 's/\n/; /g' "$c/calls")
  if [[ $rc == "$want_rc" && $calls == "$want_calls" && $out == *"$want_out"* ]]; then
    echo "ok   $name"
  else
    echo "FAIL $name"
    echo "     exit $rc (want $want_rc)"
    echo "     apt-get: '$calls'"
    echo "     want:    '$want_calls'"
    echo "     output (want '$want_out'):"
    sed 's/^/       /' <<<"$out"
    failures=$((failures + 1))
  fi
}

while IFS='|' read -r name uid sudo installed offered after options rc calls out; do
  [[ -z $name || $name == \#* ]] && continue
  trim() { local s=$1; s=${s#"${s%%[! ]*}"}; echo "${s%"${s##*[! ]}"}"; }
  run_case "$(trim "$name")" "$(trim "$uid")" "$(trim "$sudo")" \
           "$(trim "$installed")" "$(trim "$offered")" "$(trim "$after")" \
           "$(trim "$options")" "$(trim "$rc")" "$(trim "$calls")" "$(trim "$out")"
done <<EOF
# name                                  | uid  | sudo | installed | offered | offered after update | options | exit | apt-get calls | output contains
root, everything installed              | 0    | no   | $B | | | | 0 | | everything is installed
user without sudo, everything installed | 1000 | no   | $B | | | | 0 | | everything is installed
root, two missing                       | 0    | no   | $B1 | $B | $B | | 0 | install cmake ninja-build | installing cmake ninja-build
user with sudo, no package lists yet    | 1000 | yes  | $B1 | | $B | | 0 | sudo update; sudo install cmake ninja-build | fetching the package lists
user without sudo, one missing          | 1000 | no   | $B2 | $B | $B | | 1 | | not root and no sudo
fresh container: root, no package lists | 0    | no   | | | $B | | 0 | update; install $B | installing $B
old lists: a name found after update    | 0    | no   | $B2 | g++ | $B | | 0 | update; install cmake | installing cmake
a name not found even after update      | 0    | no   | $B | $T_NO_UV | $T_NO_UV | --test-tools | 1 | update | no package named python3-uvicorn
release with both runtime names         | 0    | no   | $B $T_NO_RT | $T libclang-rt-14-dev | $T libclang-rt-14-dev | --test-tools | 0 | install libclang-rt-dev | installing libclang-rt-dev
release with the versioned name only    | 0    | no   | $B $T_NO_RT | $T_NO_RT libclang-rt-14-dev | $T_NO_RT libclang-rt-14-dev | --test-tools | 0 | install libclang-rt-14-dev | installing libclang-rt-14-dev
versioned runtime already installed     | 0    | no   | $B $T_NO_RT libclang-rt-14-dev | | | --test-tools | 0 | | everything is installed
release with neither runtime name       | 0    | no   | $B $T_NO_RT | $T_NO_RT | $T_NO_RT | --test-tools | 1 | update | no package named libclang-rt-dev or libclang-rt-14-dev
cross targets and CI's tools            | 0    | no   | $B | $B $X | $B $X | --cross --ci | 0 | install $X | installing $X
only FastAPI and uvicorn               | 0    | no   | $B | $B $T | $B $T | --fastapi | 0 | install python3-fastapi python3-uvicorn | installing python3-fastapi python3-uvicorn
the SBOM validator's npm                | 0    | no   | $B | $B npm | $B npm | --sbom-validator | 0 | install npm | installing npm
unknown option                          | 0    | no   | $B | | | --tests | 2 | | unknown option --tests
EOF

echo "$n cases: $((n - failures)) passed, $failures failed"
((failures == 0))
