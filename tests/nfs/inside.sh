#!/bin/sh
# Runs as init in the test machine that tests/nfs/check.sh boots: starts
# Debian's kernel NFS server on /srv/export, mounts it in two NFS clients of
# their own (network, UTS and mount namespaces, so each has its own
# superblock and its own client identity), lets RUNS hits go on each at once
# from STREAMS hitters per client,
# and prints what they left: the count must be exact for the runs that
# counted (one more than their number), each must have shown a number of its
# own, and a run that did not count may only have given up at the lock's
# bound. Once for NFSv4.2 and once for NFSv3. Every line
# for the host starts with "NFSCHECK".
export PATH=/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
RUNS=${RUNS:-100}
STREAMS=${STREAMS:-5}
say() { echo "NFSCHECK $*"; }

mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t tmpfs run /run
mount -t tmpfs tmp /tmp
mkdir -p /run/rpcbind /var/lib/nfs/rpc_pipefs /run/netns
for m in nfsd nfs nfsv3 nfsv4 veth bridge; do modprobe "$m" 2>/dev/null; done
mount -t rpc_pipefs rpc_pipefs /var/lib/nfs/rpc_pipefs
mount -t nfsd nfsd /proc/fs/nfsd
hostname server
ip link set lo up

# The server, on a bridge that both clients reach.
ip link add br0 type bridge
ip addr add 10.9.0.1/24 dev br0
ip link set br0 up
mkdir -p /srv/export
chmod 0777 /srv/export
echo "/srv/export 10.9.0.0/24(rw,sync,no_subtree_check,no_root_squash)" >/etc/exports
rpcbind -w
rpc.statd --no-notify
# A freshly started NFSv4 server refuses new locks for its grace period
# (90 seconds by default), for clients of an earlier life to reclaim theirs;
# runs in it could only give up at the lock's bound, which says nothing of
# the program. The shortest grace there is, and the rounds start after it.
echo 10 >/proc/fs/nfsd/nfsv4leasetime
echo 10 >/proc/fs/nfsd/nfsv4gracetime 2>/dev/null || true
rpc.nfsd 8
exportfs -ra
rpc.mountd
say "server: $(cat /proc/fs/nfsd/versions); grace $(cat /proc/fs/nfsd/nfsv4gracetime 2>/dev/null || echo '?') s"
sleep 15

n=2
for c in a b; do
  ip netns add "$c"
  ip link add "v$c" type veth peer name eth0 netns "$c"
  ip link set "v$c" master br0 up
  ip netns exec "$c" ip addr add "10.9.0.$n/24" dev eth0
  ip netns exec "$c" ip link set eth0 up
  ip netns exec "$c" ip link set lo up
  n=$((n + 1))
done

# One client's share of a round: its own mount of the export at the path
# the program was built for, its own rpcbind and statd (NFSv3's locks), and
# RUNS hits from STREAMS hitters at once, each starting its next hit when its
# last one ends, all let go together once /tmp/go appears.
client() { # NAME VERSION
  ip netns exec "$1" unshare --mount --uts sh -c '
    hostname "client-$1"
    mount -t tmpfs run /run && mkdir -p /run/rpcbind
    if [ "$2" = 3 ]; then rpcbind -w && rpc.statd --no-notify; fi
    mkdir -p /srv/count
    mount -t nfs -o "vers=$2,hard" 10.9.0.1:/srv/export /srv/count || { echo "NFSCHECK mount failed on $1"; exit 1; }
    touch "/tmp/ready.$1"
    while [ ! -e /tmp/go ]; do sleep 0.05; done
    s=0
    while [ "$s" -lt "$4" ]; do
      (
        i=$s
        while [ "$i" -lt "$3" ]; do
          $5 hit-counter >"/tmp/out.$1.$i" 2>"/tmp/err.$1.$i"
          echo $? >"/tmp/status.$1.$i"
          i=$((i + $4))
        done
      ) &
      s=$((s + 1))
    done
    wait
    umount /srv/count
  ' client "$1" "$2" "$RUNS" "$STREAMS" "$3"
}

# Each version twice: runs by root in a directory anyone may write (the
# counter file replaced), then the package's set-up, runs by the web
# server's account (here nobody) in a directory closed to it, with the
# counter and lock files its own (rewritten in place). The last round is the
# control: a directory where the lock file belongs, so that runs go on with
# the directory's flock alone, which does not reach across clients. It must
# come out inexact, or the check cannot tell. First a warm-up round, which
# is reported and not judged: whichever round comes first after the server
# starts sees runs give up at the lock's bound (64 of 200, the same round
# second sees none), the server's start and not the program.
for version in warm-up 4.2 3 "4.2 in place" "3 in place" control; do
  rm -rf /srv/export/Counter.Txt /srv/export/Counter.Txt.lock /srv/export/Counter.Txt.tmp /tmp/go \
        /tmp/out.* /tmp/err.* /tmp/status.* /tmp/ready.*
  printf 1 >/srv/export/Counter.Txt
  mount_version=${version%% *}
  as=""
  chown root:root /srv/export
  chmod 0777 /srv/export
  case $version in
    control)
      mkdir /srv/export/Counter.Txt.lock
      mount_version=4.2 ;;
    warm-up)
      mount_version=4.2 ;;
    *"in place")
      : >/srv/export/Counter.Txt.lock
      chown nobody:nogroup /srv/export/Counter.Txt /srv/export/Counter.Txt.lock
      chmod 0640 /srv/export/Counter.Txt /srv/export/Counter.Txt.lock
      chown root:nogroup /srv/export
      chmod 0750 /srv/export
      as="setpriv --reuid=nobody --regid=nogroup --clear-groups" ;;
  esac
  client a "$mount_version" "$as" &
  client b "$mount_version" "$as" &
  waited=0
  while [ ! -e /tmp/ready.a ] || [ ! -e /tmp/ready.b ]; do
    sleep 1
    waited=$((waited + 1))
    [ "$waited" -lt 600 ] || { say "NFSv$version: the clients did not mount"; break; }
  done
  touch /tmp/go
  wait
  failed=$(cat /tmp/status.* | grep -vc '^0$' || true)
  busy=$(cat /tmp/err.* | grep -c 'locked by another process' || true)
  distinct=$(for f in /tmp/out.*; do sed 's/<IMG SRC="\/Images\/Count-GIFs\/\(.\)\.Gif" BORDER="0">/\1/g' "$f"; echo; done |
             grep -E '^[0-9]+$' | sort -un | wc -l)
  say "NFSv$version: $((2 * RUNS)) runs from $((2 * STREAMS)) hitters; counted $((2 * RUNS - failed)), counter file $(cat /srv/export/Counter.Txt), distinct numbers shown $distinct, failed $failed ($busy of them at the lock's bound)"
  [ "$failed" -eq "$busy" ] || say "NFSv$version first error: $(cat /tmp/err.* | grep -v 'locked by another process' | grep . | head -n 1)"
done
say "done"
sync
echo o >/proc/sysrq-trigger
sleep 10
