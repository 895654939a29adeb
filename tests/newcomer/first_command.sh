#!/usr/bin/env bash
# The README's first command as a newcomer meets it on a Debian or Ubuntu
# desktop: an account whose primary group is its own, with no other member,
# and umask 002 (what such per-user groups come with), clones the repository
# and runs `bash scripts/hit.sh` twice. The first run builds and shows 1; the
# second shows 2. Every directory of such a clone, and the home it lies in,
# is group-writable.
#
# The account is made in a mount namespace of this test's own, over copies of
# the account files: the machine's /etc is never written. The clone is of the
# source tree's HEAD, as a clean clone is: uncommitted changes are not in it.
#
#   first_command.sh SOURCE_TREE
set -euo pipefail
source_tree=$(cd "$1" && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "first_command.sh: skipped: making an account of its own needs root"
  exit 77
fi
if [ "${HIT_COUNTER_OWN_NAMESPACE:-}" != 1 ]; then
  exec env HIT_COUNTER_OWN_NAMESPACE=1 unshare --mount --propagation private bash "$0" "$@"
fi

fail() {
  echo "first_command.sh: $*" >&2
  exit 1
}

account=hc-newcomer
number=4260
getent passwd "$number" >/dev/null || getent group "$number" >/dev/null &&
  fail "the account number $number is taken on this machine; the test needs it free"

work=$(mktemp -d /tmp/hit-counter-newcomer-XXXXXX)
# (The copy's file system first, should the script end before it is let go.)
trap 'umount -l "$work/etc" 2>/dev/null || true; rm -rf "$work"' EXIT
chmod 0755 "$work"

# /etc as a copy in memory, mounted over the machine's in this namespace
# alone, with the new account and its private group added to its account
# files. The whole directory, not each file: an install that adds an
# account meanwhile replaces /etc/group by rename, which takes a mount over
# that one name off it in every other namespace. A file that the machine
# removes or replaces during the copy (its lock files, a file renamed into
# place) is left out by cp and said so; an account file left out that way
# is copied again until it comes whole.
machines_etc=$(stat -c %d /etc)
had=""
for file in passwd group shadow gshadow; do [ ! -e "/etc/$file" ] || had="$had $file"; done
mkdir "$work/etc"
mount -t tmpfs -o mode=0755 tmpfs "$work/etc"
changed=': No such file or directory$|, as it was replaced while being copied$'
LC_ALL=C cp -a /etc/. "$work/etc/" 2>"$work/copy.err" ||
  ! grep -Eqv "$changed" "$work/copy.err" ||
  fail "/etc could not be copied: $(grep -Ev "$changed" "$work/copy.err")"
for file in $had; do
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    [ ! -f "$work/etc/$file" ] || break
    LC_ALL=C cp -p "/etc/$file" "$work/etc/$file" 2>/dev/null || true
  done
  [ -f "$work/etc/$file" ] || fail "/etc/$file could not be copied"
done
mount --bind "$work/etc" /etc
umount -l "$work/etc"
for file in $had; do
  [ -f "/etc/$file" ] && [ "$(stat -c %d "/etc/$file")" != "$machines_etc" ] ||
    fail "/etc/$file is not on the test's own copy; nothing is written"
done
home=$work/home
echo "$account:x:$number:$number:Newcomer:$home:/bin/bash" >>/etc/passwd
echo "$account:!:20000:0:99999:7:::" >>/etc/shadow
echo "$account:x:$number:" >>/etc/group
[ ! -e /etc/gshadow ] || echo "$account:!::" >>/etc/gshadow

# The home as umask 002 makes it.
mkdir -m 0775 "$home"
chown "$number:$number" "$home"

git -C "$source_tree" bundle create -q "$work/hit-counter.bundle" HEAD
chmod 0644 "$work/hit-counter.bundle"
if [ -n "$(git -C "$source_tree" status --porcelain --untracked-files=no)" ]; then
  echo "first_command.sh: note: the source tree has uncommitted changes, which the clone does not have"
fi

# As the newcomer, each step in a login shell of theirs: the clone, then the
# README's first command, twice.
as_newcomer() { runuser -l "$account" -c "umask 002 && $1"; }
as_newcomer "git clone -q '$work/hit-counter.bundle' hit-counter 2>/dev/null" ||
  fail "the newcomer could not clone the repository"
modes=$(as_newcomer "stat -c '%a %U:%G' hit-counter hit-counter/src")
[ "$modes" = "775 $account:$account
775 $account:$account" ] ||
  fail "the clone is not group-writable in the account's own group, as umask 002 makes it: $modes"
for run in first second; do
  echo "== the $run run of bash scripts/hit.sh"
  as_newcomer "cd hit-counter && bash scripts/hit.sh" >"$work/$run" 2>&1 ||
    fail "the $run run failed: $(cat "$work/$run")"
  cat "$work/$run"
done
element() { printf '<IMG SRC="/Images/Count-GIFs/%s.Gif" BORDER="0">' "$1"; }
[ "$(tail -n 1 "$work/first")" = "$(element 1)" ] || fail "the first run did not show 1"
[ "$(tail -n 1 "$work/second")" = "$(element 2)" ] || fail "the second run did not show 2"
echo "first_command.sh: the newcomer's clone counted 1, then 2"
