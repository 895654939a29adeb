#!/usr/bin/env bash
# The README's first command as a newcomer meets it on a Debian or Ubuntu
# desktop: an account whose primary group is its own, with no other member,
# and umask 002 (what such per-user groups come with), clones the repository
# and runs `bash scripts/hit.sh` twice. The first run builds and shows 1; the
# second shows 2. Every directory of such a clone, and the home it lies in,
# is group-writable.
#
# The account is made in a mount namespace of this test's own, over a copy
# of /etc that private-etc (tests/support/private_etc.cc) makes: the
# machine's /etc is never written. The clone is of the source tree's HEAD,
# as a clean clone is: uncommitted changes are not in it.
#
#   first_command.sh SOURCE_TREE PRIVATE_ETC
set -euo pipefail
source_tree=$(cd "$1" && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "first_command.sh: skipped: making an account of its own needs root"
  exit 77
fi
if [ -z "${HIT_COUNTER_PRIVATE_ETC:-}" ]; then
  exec "$2" bash "$0" "$@"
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
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"

# The account and its private group, added to the copy's account files.
for file in passwd group shadow gshadow; do
  [ ! -e "/etc/$file" ] || [ "$(stat -c %d "/etc/$file")" = "$HIT_COUNTER_PRIVATE_ETC" ] ||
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
