#!/usr/bin/env bash
# Runs the README's two quick-start commands, as written there, as root in a
# fresh minimal Debian system (debootstrap's minbase variant) of the given
# release, made from the mirror that apt on this machine uses, with this
# commit copied in. On failure it names the release, the command and shows
# its last lines of output, and exits 1.
# Usage: quick_start_on_fresh_debian.sh CODENAME [--plain-user]
#   CODENAME      bookworm, trixie, ...
#   --plain-user  afterwards, the quick start once more as a plain user who
#                 may use sudo, from a clone of this commit in that user's
#                 home: the tests that need root skip there, and say so
#
# The tree is made and used inside a private mount and PID namespace: what
# is mounted into it, and any process left behind, ends with the namespace.
# The machine's /dev is never bound into the tree, only single device
# nodes, and the tree is removed only once nothing is mounted below it.
set -euo pipefail

root_dir=/root/quorvane_backend_sidecar
tail_lines=40

# True when something is mounted at DIR or below it, in this namespace.
mounted_below() {
  local dir
  dir=$(realpath "$1")
  awk -v d="$dir" '$5 == d || index($5, d "/") == 1 { found = 1 } END { exit !found }' \
      /proc/self/mountinfo
}

if [[ ${1-} != --inside ]]; then
  release=$1 plain_user=${2-}
  [[ -z $plain_user || $plain_user == --plain-user ]] || { echo "unknown option $plain_user"; exit 2; }
  here=$(cd "$(dirname "$0")/.." && pwd)
  # The mirror of the machine's own Debian sources.
  mirror=$(apt-get indextargets --no-release-info --format '$(REPO_URI) $(RELEASE)' |
           awk '$2 !~ /-/ { print $1; exit }')
  [[ -n $mirror ]] || { echo "no Debian mirror in apt's sources"; exit 1; }
  work=$(mktemp -d "${TMPDIR:-/var/tmp}/fresh-$release.XXXXXX")
  remove_work() {
    if mounted_below "$work"; then
      echo "NOT removing $work: something is still mounted below it:"
      grep -F " $work" /proc/self/mountinfo || true
      return 1
    fi
    rm -rf --one-file-system "$work"
  }
  trap 'remove_work || exit 1' EXIT
  git -C "$here" archive --format=tar -o "$work/source.tar" HEAD
  # The plain user clones this commit, as a contributor clones the project.
  git -C "$here" bundle create "$work/source.bundle" HEAD 2>/dev/null
  status=0
  unshare --mount --propagation private --pid --fork --kill-child \
    "$BASH" "$0" --inside "$release" "$mirror" "$work" "$here/README.md" "$plain_user" || status=$?
  exit "$status"
fi

# Inside the namespace, as its first process.
release=$2 mirror=$3 work=$4 readme=$5 plain_user=${6-}
tree=$work/tree
fail() { echo "== fresh $label: FAILED: $*"; exit 1; }
label="Debian ($release)"
step_start=$SECONDS
took() { echo "   $1 ($((SECONDS - step_start)) s)"; step_start=$SECONDS; }

# The first fenced block under "## Quick start": its lines are the commands.
mapfile -t commands < <(awk '/^## /{ q = ($0 == "## Quick start") }
  q && /^```/ { if (block) exit; block = 1; next }
  block && NF' "$readme")
((${#commands[@]} == 2)) ||
  fail "the first fenced block under '## Quick start' in README.md holds ${#commands[@]} lines, not the two commands"

if ! debootstrap --variant=minbase "$release" "$tree" "$mirror" >"$work/debootstrap.log" 2>&1; then
  tail -n "$tail_lines" "$work/debootstrap.log"
  fail "debootstrap --variant=minbase $release $mirror"
fi
label="Debian $(cut -d. -f1 "$tree/etc/debian_version") ($release)"
took "debootstrap --variant=minbase $release, from $mirror"

mkdir -p "$tree$root_dir"
tar -x -C "$tree$root_dir" -f "$work/source.tar"

# The tree bound onto itself, so that its root is a mount point as a
# container's is: a test that makes a namespace of its own (unshare
# --mount-proc) can then change its propagation. Then what a build needs:
# this namespace's /proc, a read-only /sys, and a /dev of its own on a
# tmpfs, with single device nodes bound in, a new devpts instance and a
# /dev/shm.
mount --bind "$tree" "$tree"
mount -t proc proc "$tree/proc"
mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$tree/sys"
mount -t tmpfs -o mode=755,nosuid tmpfs "$tree/dev"
for node in null zero full random urandom tty; do
  : >"$tree/dev/$node"
  mount --bind "/dev/$node" "$tree/dev/$node"
done
ln -s /proc/self/fd "$tree/dev/fd"
ln -s /proc/self/fd/0 "$tree/dev/stdin"
ln -s /proc/self/fd/1 "$tree/dev/stdout"
ln -s /proc/self/fd/2 "$tree/dev/stderr"
mkdir "$tree/dev/pts" "$tree/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$tree/dev/pts"
ln -s pts/ptmx "$tree/dev/ptmx"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$tree/dev/shm"

# Runs COMMAND as pasted into a root shell in the repository, in a clean
# environment, with its output in LOG; on failure shows WHAT failed, the
# command and its last lines, and stops. CI=true as in CI: warnings are
# errors there too. With RUN_AS set to a user name, as that user, in the
# clone in that user's home.
run_in_tree() {
  local what=$1 cmd=$2 log=$3 rc=0 home=/root dir=$root_dir as=()
  if [[ -n ${RUN_AS-} ]]; then
    home=/home/$RUN_AS dir=$home/${root_dir##*/} as=(/usr/sbin/runuser -u "$RUN_AS" --)
  fi
  chroot "$tree" "${as[@]}" /usr/bin/env -i HOME="$home" USER="${RUN_AS:-root}" LANG=C.UTF-8 CI=true TERM=dumb \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      /bin/bash -c "cd $dir && $cmd" </dev/null >"$log" 2>&1 || rc=$?
  if ((rc != 0)); then
    echo "== fresh $label: $what exited with $rc:"
    echo "   $cmd"
    echo "== its last $tail_lines lines of output:"
    tail -n "$tail_lines" "$log"
    # A failed test's own lines can stand far above the summary.
    if grep -qE '\*\*\*Failed|^FAILED |^E   ' "$log"; then
      echo "== the failed tests' lines:"
      grep -E '\*\*\*Failed|^FAILED |^E   ' "$log" | head -n "$tail_lines" | cut -c1-300
    fi
    fail "$what: $cmd"
  fi
  took "$what: $cmd"
  grep -E '^install-prerequisites: (installing|everything)|^== example done|^uvicorn |tests passed|tests failed' "$log" |
    cut -c1-200 | sed 's/^/   /' || true   # a step may print none of these
}

for i in "${!commands[@]}"; do
  log=$work/command$((i + 1)).log
  run_in_tree "the quick start's command $((i + 1))" "${commands[i]}" "$log"
done
sed -n -e '/^Skipped [0-9]* of [0-9]* tests:$/,$p' -e '/^No test skipped/p' "$log" | sed 's/^/   /'
echo "   $(grep '^QUORVANE_WERROR:' "$tree$root_dir/build/release/CMakeCache.txt")"

# Then the FastAPI example's tests and the backend package's (whose runner
# serves with uvicorn), with this release's own Python, uvicorn and
# FastAPI, whose signal handling and stop differ between releases; the
# quick start leaves these packages out, so its test command skipped them.
run_in_tree "the FastAPI example's tests" \
  "bash tools/install-prerequisites.sh --fastapi && /usr/bin/python3 -c 'import fastapi, uvicorn; print(\"uvicorn\", uvicorn.__version__, \"fastapi\", fastapi.__version__)' && ctest --test-dir build/release -R 'fastapi|python_package' --no-tests=error --output-on-failure" \
  "$work/fastapi.log"

[[ -n $plain_user ]] || exit 0

# The quick start once more, as a plain user who may use sudo (as most
# contributors are), from a clone in that user's home. The prerequisites
# are there by now, so the first command needs no sudo; the tests that need
# root for their set-up skip, each with its reason.
user=contributor
run_in_tree "a plain user who may use sudo" \
  "apt-get install -y --no-install-recommends sudo git >/dev/null && useradd --create-home --shell /bin/bash $user && echo '$user ALL=(ALL) NOPASSWD: ALL' >/etc/sudoers.d/$user && chmod 0440 /etc/sudoers.d/$user && install -d -o $user -g $user /home/$user/${root_dir##*/} && id $user" \
  "$work/plain-user.log"
cp "$work/source.bundle" "$tree/home/$user/source.bundle"
chmod 0644 "$tree/home/$user/source.bundle"
RUN_AS=$user run_in_tree "a clone in the plain user's home" \
  "git -c advice.detachedHead=false clone --quiet ../source.bundle . && git log --oneline -1" \
  "$work/clone.log"
for i in "${!commands[@]}"; do
  log=$work/plain-command$((i + 1)).log
  RUN_AS=$user run_in_tree "the quick start's command $((i + 1)) as $user" "${commands[i]}" "$log"
done
sed -n -e '/^Skipped [0-9]* of [0-9]* tests:$/,$p' -e '/^No test skipped/p' "$log" | sed 's/^/   /'
