#!/usr/bin/env bash
# Opt-in, not part of the test suite: several web servers, one count. Boots a
# Debian machine under QEMU (software emulation where there is no KVM: slow)
# with Debian's kernel NFS server, mounts its export in two NFS clients of
# their own inside it, and lets RUNS (default 100) hits go on each client at
# once from STREAMS (default 5) hitters per client, for NFSv4.2 and for
# NFSv3, each on a counter file that is replaced, on one rewritten in place,
# and on the package's set-up with a FastCGI responder on each client that
# counts RUNS requests from STREAMS clients of its own beside the per-hit
# runs (tests/nfs/inside.sh). Passes when, for each version, the counter
# file ends exact for the hits that counted, each of them showed a number of
# its own, and a hit that did not count only gave up at the lock's bound.
#
#   bash tests/nfs/check.sh [RUNS [STREAMS]]
#
# Needs root (debootstrap) and a Debian mirror for bookworm among this
# machine's apt sources; the machine's root file system is kept in
# build/nfs-check for the next run. Run as root, it installs what it needs
# on this machine where missing (the build tools, debootstrap,
# qemu-system-x86, e2fsprogs), naming them first, as scripts/test.sh does;
# everything else it does is inside the machine it boots.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/deps.sh
ensure_packages --for "the build tools and what makes and boots the test machine" \
  "${BUILD_PACKAGES[@]}" debootstrap qemu-system-x86 e2fsprogs
runs=${1:-100}
streams=${2:-5}
work=build/nfs-check
root=$work/root
mkdir -p "$work"

# The programs, the per-hit one and the responder, with their counter file
# where the clients mount the export; and the responder's clients, which
# speak FastCGI as a web server does (static: they run in the test machine).
cmake -S . -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DHIT_COUNTER_PICTURES=OFF \
  -DHIT_COUNTER_FILE=/srv/count/Counter.Txt >/dev/null
cmake --build "$work/build" --parallel 8 --target hit-counter hit-counter-fcgi >/dev/null
g++ -std=c++20 -O2 -static -Wall -Wextra -Wpedantic -Werror -Wconversion -Wsign-conversion \
  -Wshadow -Wold-style-cast -Wcast-qual -Wformat=2 -Wnull-dereference -Wdouble-promotion \
  -Wimplicit-fallthrough -Wundef \
  -fno-exceptions -fno-rtti -Itests/support tests/nfs/fcgi_hits.cc tests/support/fcgi_stream.cc \
  -o "$work/fcgi-hits"

# The first mirror that this machine's own apt sources name for bookworm's
# main, so that the test machine comes from where this machine's packages
# come from (a mirror of its network's own, where the public ones cannot be
# reached), in the order apt reads them: sources.list, then sources.list.d
# by name, one-line .list files and deb822 .sources files alike.
bookworm_mirror() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*; do
    if [ ! -f "$f" ] || [ ! -r "$f" ]; then continue; fi
    case $f in
      *.list) one_line_mirror "$f" ;;
      *.sources) deb822_mirror "$f" ;;
    esac
  done | head -n 1
}

# "deb [OPTIONS] URI SUITE COMPONENT...": the URI of each line for bookworm
# with main among its components.
one_line_mirror() {
  awk '$1 == "deb" {
    i = 2
    if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
    if ($(i + 1) != "bookworm") next
    for (j = i + 2; j <= NF; j++) if ($j == "main") { print $i; next }
  }' "$1"
}

# Stanzas of "Field: value" lines (the names in any case, continuation
# lines indented): the first URI of each enabled deb stanza whose suites
# have bookworm and whose components have main.
deb822_mirror() {
  awk 'BEGIN { RS = ""; FS = "\n" }
  {
    delete field; name = ""
    for (n = 1; n <= NF; n++) {
      line = $n
      if (line ~ /^#/) continue
      if (line ~ /^[ \t]/) { if (name != "") field[name] = field[name] " " line; continue }
      if (line !~ /:/) continue
      name = tolower(substr(line, 1, index(line, ":") - 1))
      field[name] = substr(line, index(line, ":") + 1)
    }
    for (name in field) { gsub(/[ \t]+/, " ", field[name]); field[name] = " " field[name] " " }
    if (field["types"] ~ / deb / && field["suites"] ~ / bookworm / &&
        field["components"] ~ / main / && tolower(field["enabled"]) !~ / no / &&
        split(field["uris"], u, " ") > 0) print u[1]
  }' "$1"
}

# The root file system is made again when it lacks anything the rounds use
# (an older one, from before the responder, has no spawn-fcgi).
if [ ! -x "$root/usr/sbin/rpc.nfsd" ] || [ ! -x "$root/usr/bin/spawn-fcgi" ]; then
  mirror=$(bookworm_mirror)
  if [ -z "$mirror" ]; then
    echo "no Debian mirror for the test machine: none of this machine's apt sources" \
      "(/etc/apt/sources.list, /etc/apt/sources.list.d/*.list and *.sources) serves" \
      "bookworm main; add one, or leave a root file system made before in $root" >&2
    exit 1
  fi
  echo "making the test machine's root file system from $mirror"
  rm -rf "${root:?}"
  debootstrap --variant=minbase \
    --include=linux-image-amd64,nfs-kernel-server,nfs-common,rpcbind,iproute2,util-linux,kmod,procps,udev,spawn-fcgi \
    bookworm "$root" "$mirror"
fi
install -m 0755 "$work/build/hit-counter" "$root/usr/local/bin/hit-counter"
# (Dynamic, against glibc, as the package has it: this machine's Debian 12 is
# the test machine's.)
install -m 0755 "$work/build/hit-counter-fcgi" "$root/usr/local/sbin/hit-counter-fcgi"
install -m 0755 "$work/fcgi-hits" "$root/usr/local/bin/fcgi-hits"
install -m 0755 tests/nfs/inside.sh "$root/inside.sh"
rm -f "$work/disk.img"
mkfs.ext4 -q -F -d "$root" "$work/disk.img" 3G

kernel=$(ls "$root"/boot/vmlinuz-* | head -n 1)
initrd=$(ls "$root"/boot/initrd.img-* | head -n 1)
# Software emulation unless told otherwise: a /dev/kvm inside a virtual
# machine may be there and still never run a guest (seen here).
accel=${QEMU_ACCEL:-tcg}
echo "booting the test machine ($accel; emulated, this takes some minutes)"
timeout 7200 qemu-system-x86_64 -machine "accel=$accel" -m 2048 -smp 2 -nographic -no-reboot \
  -kernel "$kernel" -initrd "$initrd" \
  -append "root=/dev/vda rw console=ttyS0 init=/inside.sh RUNS=$runs STREAMS=$streams panic=-1" \
  -drive "file=$work/disk.img,format=raw,if=virtio" </dev/null >"$work/console.log" 2>&1 || true

grep '^NFSCHECK' "$work/console.log" | tr -d '\r' | tee "$work/results.txt"
grep -q '^NFSCHECK done' "$work/results.txt" || { echo "the machine did not finish: $work/console.log"; exit 1; }
bad=0
for version in 4.2 3 "4.2 in place" "3 in place" "4.2 with the responder" "3 with the responder"; do
  line=$(grep "^NFSCHECK NFSv$version: " "$work/results.txt" || true)
  # "...; counted C, counter file F, distinct numbers shown D, each of 1 to
  # C shown once: yes, failed X (B of them at the lock's bound)[, the
  # responders' requests counted Q and failed Y]; T s"
  counted=$(sed -n 's/.*; counted \([0-9]*\),.*/\1/p' <<<"$line")
  file=$(sed -n 's/.*counter file \([0-9-]*\),.*/\1/p' <<<"$line")
  distinct=$(sed -n 's/.*distinct numbers shown \([0-9]*\),.*/\1/p' <<<"$line")
  once=$(sed -n 's/.*shown once: \([a-z]*\),.*/\1/p' <<<"$line")
  failed=$(sed -n 's/.*, failed \([0-9]*\) (.*/\1/p' <<<"$line")
  busy=$(sed -n 's/.*(\([0-9]*\) of them.*/\1/p' <<<"$line")
  seconds=$(sed -n 's/.*; \([0-9]*\) s$/\1/p' <<<"$line")
  # In the responder's rounds both must have counted, or the round says
  # nothing of the two counting beside each other.
  requests=$(sed -n "s/.*the responders' requests counted \([0-9]*\) .*/\1/p" <<<"$line")
  beside=yes
  case $version in
    *responder) [ -n "$requests" ] && [ "$requests" -gt 0 ] && [ "$requests" -lt "${counted:-0}" ] ||
                beside=no ;;
  esac
  if [ -n "$counted" ] && [ "$counted" -gt 0 ] && [ "$file" = $((counted + 1)) ] &&
     [ "$distinct" = "$counted" ] && [ "$once" = yes ] && [ "$failed" = "$busy" ] &&
     [ "$beside" = yes ]; then
    echo "NFSv$version: exact ($counted counted${requests:+, $requests of them by the responders}, $failed gave up at the lock's bound, $seconds s)"
  else
    echo "NFSv$version: NOT exact"
    bad=1
  fi
done
line=$(grep "^NFSCHECK NFSv4.2 with no lock file: " "$work/results.txt" || true)
case $line in
  *"; counted 0, counter file 1,"*)
    echo "NFSv4.2 with no lock file: counted nothing, as it must where runs on other clients could not be kept out" ;;
  "") echo "NFSv4.2 with no lock file: no result"; bad=1 ;;
  *) echo "NFSv4.2 with no lock file: counted without the lock file"; bad=1 ;;
esac
line=$(grep "^NFSCHECK NFSv3 nolock with the responder: " "$work/results.txt" || true)
counted=$(sed -n 's/.*; counted \([0-9]*\),.*/\1/p' <<<"$line")
file=$(sed -n 's/.*counter file \([0-9-]*\),.*/\1/p' <<<"$line")
once=$(sed -n 's/.*shown once: \([a-z]*\),.*/\1/p' <<<"$line")
if [ -z "$counted" ] || [ "$counted" -eq 0 ]; then
  echo "control (NFSv3 mounted nolock, with the responder): no result"; bad=1
elif [ "$file" = $((counted + 1)) ] && [ "$once" = yes ]; then
  echo "control (NFSv3 mounted nolock, with the responder): exact, so this check cannot tell a lost hit"; bad=1
else
  echo "control (NFSv3 mounted nolock, with the responder): not exact ($counted counted, counter file $file), as it must be without locks across clients"
fi
exit "$bad"
