#!/usr/bin/env bash
# The choices of tools/install-prerequisites.sh, one case a line: who runs
# it, what is installed and what apt offers before and after an update (a
# fresh container, whose package lists were never fetched, offers
# nothing), the state of binfmt_misc and the npm on PATH. id, sudo,
# apt-get, apt-cache, dpkg-query, dpkg-deb, mount, update-binfmts, npm and
# node are stand-ins that record what was asked of them, and binfmt_misc
# and the cross targets' libsodium are directories of the case's own, so nothing is installed or registered and
# no network is used.
# Usage: install_prerequisites_test.sh SCRIPT
set -euo pipefail
script=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

P="python3-pytest python3-setuptools python3-wheel python3-pip"  # the backend package's
B="g++ cmake ninja-build libgtest-dev libsodium-dev python3 python3-venv binutils $P"
T="clang libclang-rt-dev libicu-dev pkgconf valgrind strace chromium python3-fastapi python3-uvicorn python3-wsproto"
B1="g++ libgtest-dev libsodium-dev python3 python3-venv binutils $P"            # no cmake, no ninja-build
B2="g++ ninja-build libgtest-dev libsodium-dev python3 python3-venv binutils $P"  # no cmake
T_NO_UV="clang libclang-rt-dev libicu-dev pkgconf valgrind strace chromium python3-fastapi python3-wsproto"
T_NO_RT="clang libicu-dev pkgconf valgrind strace chromium python3-fastapi python3-uvicorn python3-wsproto"
X="g++-aarch64-linux-gnu g++-arm-linux-gnueabihf g++-s390x-linux-gnu qemu-user-static binfmt-support file debootstrap"

# The stand-ins read the case's files in $QP_CASE: uid, installed, offered,
# offered-after-update, kernel (what binfmt_misc allows); apt-get, mount
# and update-binfmts write calls. binfmt/ is binfmt_misc, mounted when it
# has a register file.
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
elif [[ \${words[0]} == download ]]; then
  name=\${words[1]}
  : >"\${name%:*}_1.0-1_\${name#*:}.deb"
elif [[ \${words[0]} == install && \$DEBIAN_FRONTEND != noninteractive ]]; then
  echo "install without DEBIAN_FRONTEND=noninteractive" >&2; exit 1
fi
EOF
  printf '#!%s\n%s\n' "$b" '[[ $1 == --print-architecture ]] && echo amd64' >"$bin/dpkg"
  # Unpacks a downloaded libsodium-dev as Debian's lays its files out.
  cat >"$bin/dpkg-deb" <<EOF
#!$b
[[ \$1 == -R ]] || exit 2
case \$2 in
  *_arm64.deb) t=aarch64-linux-gnu ;; *_armhf.deb) t=arm-linux-gnueabihf ;; *_s390x.deb) t=s390x-linux-gnu ;;
esac
mkdir -p "\$3/DEBIAN" "\$3/usr/lib/\$t" "\$3/usr/include/sodium" "\$3/usr/share/doc"
echo "Package: libsodium-dev" >"\$3/DEBIAN/control"; : >"\$3/DEBIAN/md5sums"
: >"\$3/usr/lib/\$t/libsodium.a"; ln -s libsodium.so.23 "\$3/usr/lib/\$t/libsodium.so"
: >"\$3/usr/include/sodium.h"
EOF
  cat >"$bin/mount" <<EOF
#!$b
echo "\${SUDO:+sudo }mount \$2" >>"\$QP_CASE/calls"
if [[ \$(<"\$QP_CASE/kernel") == *mount* ]]; then
  : >"\$QP_CASE/binfmt/register"
else
  echo "mount: \${@: -1}: permission denied." >&2; exit 32
fi
EOF
  # update-binfmts --import registers a qemu entry where the kernel lets it
  # and binfmt-support has not imported the format before (else --enable
  # does); the entry names Debian's interpreter.
  cat >"$bin/update-binfmts" <<EOF
#!$b
echo "\${SUDO:+sudo }update-binfmts \$1 \$2" >>"\$QP_CASE/calls"
if [[ \$1 == --import && \$(<"\$QP_CASE/kernel") == *imported* ]]; then
  echo "update-binfmts: warning: \$2 already imported" >&2; exit 2
elif [[ -e \$QP_CASE/binfmt/register && \$(<"\$QP_CASE/kernel") == *register* ]]; then
  printf 'enabled\ninterpreter /usr/libexec/qemu-binfmt/%s-binfmt-P\n' "\${2#qemu-}" >"\$QP_CASE/binfmt/\$2"
else
  echo "update-binfmts: warning: unable to enable binary format \$2" >&2; exit 2
fi
EOF
  chmod +x "$bin"/*
  # Linked after the chmod, which would follow the links to the real tools.
  for tool in sed env mktemp chmod mkdir mv rm bash; do ln -s "$(command -v "$tool")" "$bin/$tool"; done
}

# The stand-ins, shared by every case (each reads its case from $QP_CASE);
# sudo apart, on PATH only in the cases that have it.
stubs=$work/stubs sudo_stub=$work/sudo
make_stubs "$stubs"
mkdir "$sudo_stub" && mv "$stubs/sudo" "$sudo_stub/"

failures=0 n=0
# NAME | UID | SUDO | INSTALLED | OFFERED | OFFERED AFTER UPDATE |
# MACHINE | OPTIONS | EXIT | CALLS (";" between) | OUTPUT CONTAINS
# MACHINE is words: binfmt=ARCH,ARCH... (binfmt_misc mounted, with those
# registered; ARCH:disabled one imported but disabled, ARCH:other another
# tool's entry; unmounted when not given), kernel=mount,register,imported
# (what binfmt_misc allows, and the formats binfmt-support imported
# before), npm=VERSION and node=VERSION (an npm and a Node.js on PATH),
# sodium=none (no cross target's libsodium unpacked yet; all three are
# otherwise) or sodium=TRIPLE,... (only those).
run_case() {
  local name=$1 uid=$2 sudo=$3 installed=$4 offered=$5 after=$6 machine=$7
  local options=$8 want_rc=$9 want_calls=${10} want_out=${11}
  local c=$work/$((++n)) rc=0 out calls
  mkdir -p "$c"
  mkdir "$c/bin"
  local path=$c/bin:$stubs
  [[ $sudo != yes ]] || path+=:$sudo_stub
  echo "$uid" >"$c/uid"
  echo "$installed" >"$c/installed"
  echo "$offered" >"$c/offered"
  echo "$after" >"$c/offered-after-update"
  : >"$c/calls"
  mkdir "$c/binfmt"
  echo >"$c/kernel"
  local word arch arches sodium=(aarch64-linux-gnu arm-linux-gnueabihf s390x-linux-gnu)
  for word in $machine; do
    case $word in
      binfmt=*)
        : >"$c/binfmt/register"
        IFS=, read -ra arches <<<"${word#binfmt=}"
        for arch in "${arches[@]}"; do
          if [[ $arch == *:disabled ]]; then
            printf 'disabled\ninterpreter /usr/libexec/qemu-binfmt/%s-binfmt-P\n' "${arch%:*}" \
              >"$c/binfmt/qemu-${arch%:*}"
          elif [[ $arch == *:other ]]; then
            printf 'enabled\ninterpreter /usr/bin/qemu-%s-static\nflags: F\n' "${arch%:*}" \
              >"$c/binfmt/${arch%:*}"
          else
            printf 'enabled\ninterpreter /usr/libexec/qemu-binfmt/%s-binfmt-P\n' "$arch" \
              >"$c/binfmt/qemu-$arch"
          fi
        done ;;
      kernel=*) echo "${word#kernel=}" >"$c/kernel" ;;
      sodium=none) sodium=() ;;
      sodium=*) IFS=, read -ra sodium <<<"${word#sodium=}" ;;
      npm=*|node=*) printf '#!%s\necho %s\n' "$BASH" "${word#*=}" >"$c/bin/${word%%=*}"
                    chmod +x "$c/bin/${word%%=*}" ;;
    esac
  done
  for arch in "${sodium[@]}"; do
    mkdir -p "$c/sodium/$arch/DEBIAN" "$c/sodium/$arch/lib" "$c/sodium/$arch/include"
    : >"$c/sodium/$arch/DEBIAN/control"; : >"$c/sodium/$arch/lib/libsodium.a"
    : >"$c/sodium/$arch/include/sodium.h"
  done
  # shellcheck disable=SC2086  # the options are words
  out=$(cd "$c" && env -u DEBIAN_FRONTEND QP_CASE="$c" QUORVANE_BINFMT_MISC="$c/binfmt" \
          QUORVANE_CROSS_SODIUM_ROOT="$c/sodium" PATH="$path" "$BASH" "$script" $options 2>&1) || rc=$?
  # Where it went on, each target has its archive and headers, and no
  # link to a shared library that is not there.
  if [[ $options == *--cross* && $rc == 0 ]]; then
    for arch in aarch64-linux-gnu arm-linux-gnueabihf s390x-linux-gnu; do
      [[ -f $c/sodium/$arch/DEBIAN/control && -f $c/sodium/$arch/lib/libsodium.a &&
         -f $c/sodium/$arch/include/sodium.h && ! -e $c/sodium/$arch/lib/libsodium.so ]] ||
        { out+=$'\n'"[no libsodium laid out for $arch]"; rc=layout; }
    done
  fi
  calls=$(sed -e ':a' -e 'N;$!ba' -e 's/\n/; /g' "$c/calls")
  if [[ $rc == "$want_rc" && $calls == "$want_calls" && $out == *"$want_out"* ]]; then
    echo "ok   $name"
  else
    echo "FAIL $name"
    echo "     exit $rc (want $want_rc)"
    echo "     calls:   '$calls'"
    echo "     want:    '$want_calls'"
    echo "     output (want '$want_out'):"
    sed 's/^/       /' <<<"$out"
    failures=$((failures + 1))
  fi
}

while IFS='|' read -r name uid sudo installed offered after machine options rc calls out; do
  [[ -z $name || $name == \#* ]] && continue
  trim() { local s=$1; s=${s#"${s%%[! ]*}"}; echo "${s%"${s##*[! ]}"}"; }
  run_case "$(trim "$name")" "$(trim "$uid")" "$(trim "$sudo")" \
           "$(trim "$installed")" "$(trim "$offered")" "$(trim "$after")" "$(trim "$machine")" \
           "$(trim "$options")" "$(trim "$rc")" "$(trim "$calls")" "$(trim "$out")"
done <<EOF
# name                                  | uid  | sudo | installed | offered | offered after update | machine | options | exit | calls | output contains
root, everything installed              | 0    | no   | $B | | | | | 0 | | everything is installed
user without sudo, everything installed | 1000 | no   | $B | | | | | 0 | | everything is installed
root, two missing                       | 0    | no   | $B1 | $B | $B | | | 0 | install cmake ninja-build | installing cmake ninja-build
user with sudo, no package lists yet    | 1000 | yes  | $B1 | | $B | | | 0 | sudo update; sudo install cmake ninja-build | fetching the package lists
user without sudo, one missing          | 1000 | no   | $B2 | $B | $B | | | 1 | | not root and no sudo
fresh container: root, no package lists | 0    | no   | | | $B | | | 0 | update; install $B | installing $B
old lists: a name found after update    | 0    | no   | $B2 | g++ | $B | | | 0 | update; install cmake | installing cmake
a name not found even after update      | 0    | no   | $B | $T_NO_UV | $T_NO_UV | | --test-tools | 1 | update | no package named python3-uvicorn
release with both runtime names         | 0    | no   | $B $T_NO_RT | $T libclang-rt-14-dev | $T libclang-rt-14-dev | | --test-tools | 0 | install libclang-rt-dev | installing libclang-rt-dev
release with the versioned name only    | 0    | no   | $B $T_NO_RT | $T_NO_RT libclang-rt-14-dev | $T_NO_RT libclang-rt-14-dev | | --test-tools | 0 | install libclang-rt-14-dev | installing libclang-rt-14-dev
versioned runtime already installed     | 0    | no   | $B $T_NO_RT libclang-rt-14-dev | | | | --test-tools | 0 | | everything is installed
release with neither runtime name       | 0    | no   | $B $T_NO_RT | $T_NO_RT | $T_NO_RT | | --test-tools | 1 | update | no package named libclang-rt-dev or libclang-rt-14-dev
cross targets and CI's tools            | 0    | no   | $B | $B $X | $B $X | binfmt=aarch64,arm,s390x | --cross --ci | 0 | install $X | installing $X
only FastAPI, uvicorn and wsproto      | 0    | no   | $B | $B $T | $B $T | | --fastapi | 0 | install python3-fastapi python3-uvicorn python3-wsproto | installing python3-fastapi python3-uvicorn python3-wsproto
the SBOM validator's npm                | 0    | no   | $B | $B npm | $B npm | | --sbom-validator | 0 | install npm | installing npm
qemu registered by another tool         | 0    | no   | $B $X | | | binfmt=aarch64:other,arm:other,s390x:other | --cross | 0 | | qemu-user is registered with binfmt_misc
binfmt_misc not mounted: mount, import  | 0    | no   | $B $X | | | kernel=mount,register | --cross | 0 | mount binfmt_misc; update-binfmts --import qemu-aarch64; update-binfmts --import qemu-arm; update-binfmts --import qemu-s390x | registered qemu-aarch64 qemu-arm qemu-s390x with binfmt_misc
one imported before but disabled        | 0    | no   | $B $X | | | binfmt=aarch64:disabled,arm,s390x kernel=register,imported | --cross | 0 | update-binfmts --import qemu-aarch64; update-binfmts --enable qemu-aarch64 | registered qemu-aarch64 with binfmt_misc
user with sudo: registered through sudo | 1000 | yes  | $B $X | | | binfmt= kernel=register | --cross | 0 | sudo update-binfmts --import qemu-aarch64; sudo update-binfmts --import qemu-arm; sudo update-binfmts --import qemu-s390x | registered qemu-aarch64 qemu-arm qemu-s390x
unprivileged container: cannot mount    | 0    | no   | $B $X | | | | --cross | 0 | mount binfmt_misc | cannot register qemu-aarch64 qemu-arm qemu-s390x with binfmt_misc (binfmt_misc is not mounted and cannot be mounted here: mount:
mounted, registering refused            | 0    | no   | $B $X | | | binfmt=arm | --cross | 0 | update-binfmts --import qemu-aarch64; update-binfmts --enable qemu-aarch64; update-binfmts --import qemu-s390x; update-binfmts --enable qemu-s390x | cannot register qemu-aarch64 qemu-s390x with binfmt_misc (update-binfmts could not enable it
user without sudo, qemu not registered  | 1000 | no   | $B $X | | | binfmt= | --cross | 0 | | cannot register qemu-aarch64 qemu-arm qemu-s390x with binfmt_misc (not root and no sudo)
a usable npm from elsewhere             | 0    | no   | $B | $B npm | $B npm | npm=11.19.1 node=v20.20.2 | --sbom-validator | 0 | | npm 11.19.1 with Node.js 20.20.2 on PATH will do
npm and Node.js at the validator's minimum | 0 | no  | $B | $B npm | $B npm | npm=7.0.0 node=v14.18.0 | --sbom-validator | 0 | | will do for the SBOM validator
an npm too old for the lock file        | 0    | no   | $B | $B npm | $B npm | npm=6.14.18 node=v14.21.3 | --sbom-validator | 0 | install npm | is too old for the SBOM validator
a Node.js too old for the validator     | 0    | no   | $B | $B npm | $B npm | npm=8.19.4 node=v14.17.6 | --sbom-validator | 0 | install npm | is too old for the SBOM validator
cross libsodium not unpacked yet        | 0    | no   | $B $X | | | binfmt=aarch64,arm,s390x sodium=none | --cross | 0 | update; download libsodium-dev:arm64; download libsodium-dev:armhf; download libsodium-dev:s390x | unpacked libsodium-dev_1.0-1_s390x.deb into
only s390x's missing, through sudo      | 1000 | yes  | $B $X | | | binfmt=aarch64,arm,s390x sodium=aarch64-linux-gnu,arm-linux-gnueabihf | --cross | 0 | sudo update; sudo download libsodium-dev:s390x | fetching the package lists of s390x
cross libsodium unpacked already        | 1000 | no   | $B $X | | | binfmt=aarch64,arm,s390x | --cross | 0 | | libsodium-dev is unpacked for the cross targets
user without sudo, libsodium missing    | 1000 | no   | $B $X | | | binfmt=aarch64,arm,s390x sodium=none | --cross | 1 | | not root and no sudo: run this as root to unpack libsodium-dev
unknown option                          | 0    | no   | $B | | | | --tests | 2 | | unknown option --tests
EOF

echo "$n cases: $((n - failures)) passed, $failures failed"
((failures == 0))
