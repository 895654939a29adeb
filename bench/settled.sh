# Sourced by the benchmark's page measurements (web.sh, fcgi.sh), each of
# which defines count_of.
#
# settled ARGS...: what `count_of ARGS...` says once no hit is under way any
# more, the same for 0.3 s. Requests that the clients gave up on at the end
# of a measurement may still be queued at the server, and count when their
# turn comes.
settled() {
  local last now
  now=$(count_of "$@")
  while :; do
    sleep 0.3
    last=$now
    now=$(count_of "$@")
    [ "$now" = "$last" ] && break
  done
  echo "$now"
}
