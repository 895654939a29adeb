#!/bin/sh
# Runs as init in the test machine that tests/nfs/check.sh boots: starts
# Debian's kernel NFS server on /srv/export, mounts it in two NFS clients of
# their own (network, UTS and mount namespaces, so each has its own
# superblock and its own client identity), lets RUNS hits go on each at once
# from STREAMS hitters per client, in the responder's rounds beside RUNS
# FastCGI requests from STREAMS clients to a responder of each client's own,
# and prints what they left: the count must be exact for the hits that
# counted (one more than their number), each must have shown a number of
# its own, and a hit that did not count may only have given up at the lock's
# bound. Once for NFSv4.2 and once for NFSv3. Every line for the host starts
# with "NFSCHECK".
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
RUNS=${RUNS:-100}
STREAMS=${STREAMS:-5}
# (For the clients' shares, which this script runs again.)
export RUNS STREAMS
say() { echo "NFSCHECK $*"; }

# One client's share of a round: its own mount of the export at the path
# the programs were built for, its own rpcbind and statd (NFSv3's locks), in
# the responder's rounds a responder of its own, and RUNS hits from STREAMS
# hitters at once, each starting its next hit when its last one ends, with
# as many FastCGI clients beside them that send RUNS requests between them,
# all let go together once /tmp/go appears. Run by client() below, as this
# script, in the client's namespaces.
share() { # NAME VERSION AS [responder]
  hostname "client-$1"
  mount -t tmpfs run /run && mkdir -p /run/rpcbind
  if [ "$2" = 3 ]; then rpcbind -w && rpc.statd --no-notify; fi
  mkdir -p /srv/count
  mount -t nfs -o "vers=$2,hard" 10.9.0.1:/srv/export /srv/count || { say "mount failed on $1"; exit 1; }
  responder=""
  if [ "${4:-}" = responder ]; then start_responder "$1" || exit 1; fi
  touch "/tmp/ready.$1"
  while [ ! -e /tmp/go ]; do sleep 0.05; done
  hitters=""
  s=0
  while [ "$s" -lt "$STREAMS" ]; do
    per_hit_runs "$1" "$s" "$3" &
    hitters="$hitters $!"
    if [ -n "$responder" ]; then
      # (The web server's account, which alone may connect to the socket.)
      setpriv --reuid=www-data --regid=www-data --clear-groups \
        fcgi-hits /run/hit-counter-fcgi.socket $(((RUNS - s + STREAMS - 1) / STREAMS)) \
        >"/tmp/fcgi.$1.$s" 2>&1 &
      hitters="$hitters $!"
    fi
    s=$((s + 1))
  done
  wait $hitters
  # The stop answers what it has in hand and ends, so the mount is free.
  if [ -n "$responder" ]; then kill -TERM "$responder" && wait "$responder"; fi
  umount /srv/count
}

# Hitter S's runs: S, S + STREAMS, ... below RUNS.
per_hit_runs() { # NAME S AS
  i=$2
  while [ "$i" -lt "$RUNS" ]; do
    $3 hit-counter >"/tmp/out.$1.$i" 2>"/tmp/err.$1.$i"
    echo $? >"/tmp/status.$1.$i"
    i=$((i + STREAMS))
  done
}

# The responder as the package's init script starts it: spawn-fcgi makes
# the socket, www-data's alone (nginx's), and hands it over as the standard
# input; the responder runs as its own account, with its groups from the
# machine's /etc/group (www-data among them, which lets it count), and
# nothing more. Its failing batches' lines go to /tmp/responder.NAME. Sets
# $responder to its pid, once there is a socket to connect to.
start_responder() { # NAME
  # (spawn-fcgi runs its program by its path alone.)
  spawn-fcgi -n -s /run/hit-counter-fcgi.socket -M 0600 -U www-data -G www-data -- \
    /usr/bin/setpriv --reuid=hit-counter-fcgi --regid=hit-counter-fcgi --init-groups \
    --inh-caps=-all --bounding-set=-all --no-new-privs -- /usr/local/sbin/hit-counter-fcgi \
    </dev/null >/dev/null 2>"/tmp/responder.$1" &
  responder=$!
  waited=0
  while [ ! -S /run/hit-counter-fcgi.socket ]; do
    sleep 0.1
    waited=$((waited + 1))
    [ "$waited" -lt 300 ] || { say "no responder on $1: $(cat "/tmp/responder.$1")"; return 1; }
  done
}

client() { # NAME VERSION AS [responder]
  ip netns exec "$1" unshare --mount --uts "$0" share "$@"
}

if [ "${1:-}" = share ]; then
  shift
  share "$@"
  exit
fi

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

# What a run, and the responder, says of a hit that gave up at the lock's
# bound; any other failure is the program's.
busy_reason='locked by another process'
open_failed='Failed to open the hit counter file.'

# The numbers that hits' fragments show, one a line: each picture is named
# for its digit.
digits() {
  sed 's/<IMG SRC="\/Images\/Count-GIFs\/\(.\)\.Gif" BORDER="0">/\1/g' | grep -E '^[0-9]+$'
}

# Says what a round left (VERSION, "responder" where the responders
# counted beside the runs, and the round's SECONDS). A run counted where it
# exited 0; a request where its answer showed a number alone. One that did
# not is at the lock's bound only where it said so: a run in its error line,
# a request by the message of a run that could not open the file, with the
# responders' log naming that bound and nothing else (a line for each
# failing batch, some of them held back and said with the last). A run or a
# request that left nothing counts as failed, not at the bound.
report() { # VERSION RESPONDER SECONDS
  runs_counted=$(cat /tmp/status.* 2>/dev/null | grep -c '^0$' || true)
  busy=$(cat /tmp/err.* 2>/dev/null | grep -c "$busy_reason" || true)
  requests=0
  requests_counted=0
  if [ -n "$2" ]; then
    requests=$((2 * RUNS))
    requests_counted=$(cat /tmp/fcgi.* | digits | wc -l)
    if ! grep -hv -e "$busy_reason" -e ': held back the lines of ' /tmp/responder.* | grep -q .; then
      busy=$((busy + $(cat /tmp/fcgi.* | grep -cxF "$open_failed" || true)))
    fi
  fi
  counted=$((runs_counted + requests_counted))
  failed=$((2 * RUNS + requests - counted))
  # (awk ends each run's output, which has no line end, as a line of its
  # own: one process for all of them, where one a file takes longer than
  # the round under emulation.)
  shown=$( (awk 1 /tmp/out.* 2>/dev/null; cat /tmp/fcgi.* 2>/dev/null) | digits | sort -n)
  distinct=$(printf '%s\n' "$shown" | grep . | uniq | wc -l)
  # A hit shows the count it found, and leaves it one more: from the start
  # (1) on, each number once.
  once=no
  [ "$shown" != "$(seq 1 "$counted")" ] || once=yes
  line="NFSv$1: $((2 * RUNS)) runs from $((2 * STREAMS)) hitters"
  [ -z "$2" ] || line="$line and $requests requests to 2 responders from $((2 * STREAMS)) clients"
  line="$line; counted $counted, counter file $(cat /srv/export/Counter.Txt), distinct numbers shown $distinct,"
  line="$line each of 1 to $counted shown once: $once, failed $failed ($busy of them at the lock's bound)"
  [ -z "$2" ] || line="$line, the responders' requests counted $requests_counted and failed $((requests - requests_counted))"
  say "$line; $3 s"
  [ "$failed" -ne "$busy" ] || return 0
  first "NFSv$1 first error of a run" "$(cat /tmp/err.* 2>/dev/null | grep -v "$busy_reason")"
  [ -n "$2" ] || return 0
  first "NFSv$1 first error of the responders" \
    "$(grep -hv -e "$busy_reason" -e ': held back the lines of ' /tmp/responder.*)"
  first "NFSv$1 first answer neither a number nor the lock's bound" \
    "$(cat /tmp/fcgi.* | grep -vx '\(<IMG [^>]*>\)*' | grep -vxF "$open_failed")"
}

# Says "WHAT: LINE" with the first line of LINES that has anything, if one has.
first() { # WHAT LINES
  line=$(printf '%s\n' "$2" | grep . | head -n 1)
  [ -z "$line" ] || say "$1: $line"
}

# The responder's own account, as the package makes it: a group of its own,
# and www-data's beside it, which lets it into the counter's directory and
# write the counter file. (In this machine's /etc, which is made anew from
# the root file system at every boot.)
groupadd --system hit-counter-fcgi
useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin \
  --gid hit-counter-fcgi --groups www-data hit-counter-fcgi

# Each version twice: runs by root in a directory anyone may write (the
# counter file replaced), then the set-up of the package's 1.1.0, runs by
# the web server's account (here nobody) in a directory closed to it, with
# the counter and lock files its own (rewritten in place). Then each version
# with the package's set-up as it is since the responder, the directory
# root:www-data 0750 and both files www-data:www-data 0660: on each client
# a responder, as its own account, counts the requests of FastCGI clients
# while per-hit runs of www-data count beside it, one count between them.
# Then a directory where the lock file belongs: on a file system not known
# to be local, runs there must count nothing (the directory's flock alone
# does not reach across clients). The last round is the control: NFSv3
# mounted nolock, whose fcntl locks stay on each client, so that the
# responders and the runs of one client do not keep out those of the
# other. It must come out inexact, or the check cannot tell a lost hit.
# First a warm-up round, which
# is reported and not judged: whichever round comes first after the server
# starts sees runs give up at the lock's bound (64 of 200, the same round
# second sees none), the server's start and not the program.
for version in warm-up 4.2 3 "4.2 in place" "3 in place" "4.2 with the responder" \
               "3 with the responder" "4.2 with no lock file" "3 nolock with the responder"; do
  rm -rf /srv/export/Counter.Txt /srv/export/Counter.Txt.lock /srv/export/Counter.Txt.tmp /tmp/go \
        /tmp/out.* /tmp/err.* /tmp/status.* /tmp/ready.* /tmp/fcgi.* /tmp/responder.*
  printf 1 >/srv/export/Counter.Txt
  mount_version=${version%% *}
  as=""
  responder=""
  chown root:root /srv/export
  chmod 0777 /srv/export
  case $version in
    *"no lock file")
      mkdir /srv/export/Counter.Txt.lock ;;
    warm-up)
      mount_version=4.2 ;;
    *"in place")
      : >/srv/export/Counter.Txt.lock
      chown nobody:nogroup /srv/export/Counter.Txt /srv/export/Counter.Txt.lock
      chmod 0640 /srv/export/Counter.Txt /srv/export/Counter.Txt.lock
      chown root:nogroup /srv/export
      chmod 0750 /srv/export
      as="setpriv --reuid=nobody --regid=nogroup --clear-groups" ;;
    *"with the responder")
      : >/srv/export/Counter.Txt.lock
      chown www-data:www-data /srv/export/Counter.Txt /srv/export/Counter.Txt.lock
      chmod 0660 /srv/export/Counter.Txt /srv/export/Counter.Txt.lock
      chown root:www-data /srv/export
      chmod 0750 /srv/export
      as="setpriv --reuid=www-data --regid=www-data --clear-groups"
      responder=responder
      # (The mount's options ride on its version; without locks across
      # clients there is no statd to start.)
      case $version in *nolock*) mount_version=3,nolock ;; esac ;;
  esac
  client a "$mount_version" "$as" $responder &
  client b "$mount_version" "$as" $responder &
  waited=0
  while [ ! -e /tmp/ready.a ] || [ ! -e /tmp/ready.b ]; do
    sleep 1
    waited=$((waited + 1))
    [ "$waited" -lt 600 ] || { say "NFSv$version: the clients did not mount"; break; }
  done
  started=$(date +%s)
  touch /tmp/go
  wait
  report "$version" "$responder" $(($(date +%s) - started))
done
say "done"
sync
echo o >/proc/sysrq-trigger
sleep 10
