#!/usr/bin/env bash
# Lays out the demo site of a build and runs a web server on it, in the
# foreground, on 127.0.0.1, until it is stopped (Ctrl-C, or SIGINT/SIGTERM).
#
#   demo/serve.sh BUILD_DIR lighttpd|apache|nginx|caddy PORT
#
# (lighttpd-one-process is the lighttpd example without server.max-worker,
# which the load test measures beside it.)
#
# The server's configuration is the shipped example (examples/), filled in.
# Layout under the build's demo folder: site/ (the page, the pictures, and
# gallery.html with every style under styles/<set>/),
# var/ (the counter file), bin/ (the program), run-SERVER/ (config and logs).
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 BUILD_DIR lighttpd|apache|nginx|caddy PORT" >&2; exit 2; }
build=$1 server=$2 port=$3
# shellcheck source=/dev/null
. "$build/demo.env"

site=$DEMO_DIR/site var=$DEMO_DIR/var run=$DEMO_DIR/run-$server
mkdir -p "$site/Images/Count-GIFs" "$var" "$run" "$DEMO_DIR/bin"
cp "$DEMO_PICTURES"/*.Gif "$site/Images/Count-GIFs/"
# The gallery: every style, each set served under a path of its own.
rm -rf "$site/styles"
mkdir -p "$site/styles"
for name in $DEMO_STYLE_NAMES; do
  cp -R "$DEMO_STYLES/$name" "$DEMO_STYLES/$name-2x" "$site/styles/"
done
write_gallery() {
  local name set panel n
  cat <<'HTML'
<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>hit-counter: digit styles</title>
<style>
  body { font: 15px/1.4 system-ui, sans-serif; margin: 16px 20px; color: #222; background: #fafafa; }
  h1 { font-size: 20px; margin: 0 0 4px; }
  h2 { font-size: 16px; margin: 14px 0 4px; }
  h2 small { font-weight: normal; color: #666; }
  p { margin: 0 0 8px; }
  .style { display: flex; gap: 12px; }
  .panel { padding: 10px 12px; border-radius: 6px; border: 1px solid #ccc; }
  .light { background: #fff; }
  .dark { background: #16181c; border-color: #16181c; }
  .set { white-space: nowrap; line-height: 0; margin: 6px 0; }
  .set img { display: inline-block; vertical-align: top; }
</style>
</head>
<body>
<h1>Digit styles</h1>
<p>Each set is a folder of <code>0.Gif</code> to <code>9.Gif</code> and <code>-.Gif</code>;
the <code>-2x</code> sets are twice the size, for high-density screens. On a light page and a dark one:</p>
HTML
  for name in $DEMO_STYLE_NAMES; do
    echo "<h2>$name <small data-sizes=\"$name\">($name-2x twice the size)</small></h2>"
    echo '<div class="style">'
    for panel in light dark; do
      echo "<div class=\"panel $panel\">"
      for set in "$name" "$name-2x"; do
        printf '<div class="set" data-set="%s">' "$set"
        for n in 0 1 2 3 4 5 6 7 8 9 -; do printf '<img src="/styles/%s/%s.Gif" alt="%s">' "$set" "$n" "$n"; done
        echo '</div>'
      done
      echo '</div>'
    done
    echo '</div>'
  done
  cat <<'HTML'
<script>
  // Each style's sizes, as the browser decoded them.
  addEventListener("load", () => {
    for (const caption of document.querySelectorAll("[data-sizes]")) {
      const size = (set) => {
        const img = document.querySelector(`.light [data-set="${set}"] img`);
        return `${img.naturalWidth}\u00d7${img.naturalHeight}`;
      };
      const name = caption.dataset.sizes;
      caption.textContent = `${size(name)}, and ${size(name + "-2x")} as ${name}-2x`;
    }
  });
</script>
</body>
</html>
HTML
}
write_gallery >"$site/gallery.html"
cp "$DEMO_PROGRAM" "$DEMO_DIR/bin/hit-counter"
cp "$DEMO_CGI_PROGRAM" "$DEMO_DIR/bin/hit-counter-cgi"
[ -n "$DEMO_FCGI_PROGRAM" ] && cp "$DEMO_FCGI_PROGRAM" "$DEMO_DIR/bin/hit-counter-fcgi"
# Apache runs the CGI form too, through "#exec cgi", on a page of its own.
mkdir -p "$site/cgi-bin"
cp "$DEMO_CGI_PROGRAM" "$site/cgi-bin/hit-counter-cgi"
sed 's|<!--#exec cmd="@HIT_COUNTER@" -->|<!--#exec cgi="/cgi-bin/hit-counter-cgi" -->|' \
  "$DEMO_EXAMPLES/page.shtml" >"$site/cgi.shtml"
# The page without includes, the same on every server: a static page whose
# picture is the count.
cp "$DEMO_EXAMPLES/page-image.html" "$site/image.html"
# Each server's page is the example shipped for it, as it stands.
if [ "$server" = nginx ]; then
  # nginx has no exec: the page includes the counter's internal location.
  cp "$DEMO_EXAMPLES/page-nginx.shtml" "$site/index.shtml"
elif [ "$server" = caddy ]; then
  # Nor has Caddy: the page is a template that includes the counter's URL.
  cp "$DEMO_EXAMPLES/page-caddy.shtml" "$site/index.html"
else
  sed "s|@HIT_COUNTER@|$DEMO_DIR/bin/hit-counter|" "$DEMO_EXAMPLES/page.shtml" >"$site/index.shtml"
fi
chmod -R a+rX "$DEMO_DIR"

# Started by root, either server runs the counter as www-data, which must
# then own the counter file's directory (and, for lighttpd, which opens its
# log once it is www-data, the run directory). Otherwise everything runs as
# the account that started it.
user=$(id -un) group=$(id -gn)
if [ "$(id -u)" -eq 0 ]; then
  user=www-data group=www-data
  chown -R "$user:$group" "$var" "$run"
fi

fill() {
  sed -e "s|@SITE@|$site|g" -e "s|@PORT@|$port|g" -e "s|@RUN@|$run|g" \
      -e "s|@MODULES@|/usr/lib/apache2/modules|g" -e "s|@USER@|$user|g" \
      -e "s|@GROUP@|$group|g" -e "s|@CGI@|$DEMO_DIR/bin/hit-counter-cgi|g" \
      -e "s|@FCGI_SOCKET@|$run/fcgi.socket|g" "$1"
}

echo "Serving the demo with $server at http://127.0.0.1:$port/ (Ctrl-C stops it)"
echo "Counter file: $var/Counter.Txt"
case $server in
  lighttpd)
    fill "$DEMO_EXAMPLES/lighttpd.conf" >"$run/lighttpd.conf"
    exec lighttpd -D -f "$run/lighttpd.conf"
    ;;
  lighttpd-one-process)
    # The example as lighttpd runs it without server.max-worker, for the
    # load test's comparison.
    fill "$DEMO_EXAMPLES/lighttpd.conf" | sed '/^server.max-worker/d' >"$run/lighttpd.conf"
    exec lighttpd -D -f "$run/lighttpd.conf"
    ;;
  apache)
    fill "$DEMO_EXAMPLES/apache2.conf" >"$run/apache2.conf"
    exec apache2 -f "$run/apache2.conf" -DFOREGROUND
    ;;
  nginx | caddy)
    # The FastCGI server for either: hit-counter-fcgi, as the package starts
    # it without systemd (spawn-fcgi, which becomes the responder), as the
    # account the counter runs as; or, where this build has no responder,
    # fcgiwrap running the CGI program. Both go when this script is stopped.
    as_user=()
    [ "$(id -u)" -eq 0 ] && as_user=(setpriv --reuid="$user" --regid="$group" --clear-groups)
    rm -f "$run/fcgi.socket"
    # In a process group of its own, stopped whole. Its output goes to a
    # log, so that nothing it starts holds this script's.
    if [ -n "$DEMO_FCGI_PROGRAM" ] && command -v spawn-fcgi >/dev/null; then
      echo "FastCGI: hit-counter-fcgi, the responder, started by spawn-fcgi"
      spawn_as=()
      [ "$(id -u)" -eq 0 ] && spawn_as=(-u "$user" -g "$group" -U "$user" -G "$group")
      setsid spawn-fcgi -n -s "$run/fcgi.socket" -M 0660 "${spawn_as[@]}" -- \
        "$DEMO_DIR/bin/hit-counter-fcgi" >"$run/fcgi.log" 2>&1 &
    else
      if [ -z "$DEMO_FCGI_PROGRAM" ]; then
        echo "FastCGI: fcgiwrap running hit-counter-cgi, one process per hit (this build has no responder)"
      else
        echo "FastCGI: fcgiwrap running hit-counter-cgi, one process per hit (spawn-fcgi, which starts the responder, is missing: apt install spawn-fcgi)"
      fi
      setsid "${as_user[@]}" fcgiwrap -c 4 -s "unix:$run/fcgi.socket" >"$run/fcgi.log" 2>&1 &
    fi
    fcgi=$!
    for _ in $(seq 50); do [ -S "$run/fcgi.socket" ] && break; sleep 0.1; done
    if [ "$server" = nginx ]; then
      fill "$DEMO_EXAMPLES/nginx.conf" >"$run/nginx.conf"
      nginx -c "$run/nginx.conf" -g "daemon off;" &
      web=$!
      stop_signal=QUIT
    else
      # Caddy never leaves the account it was started as: started by root,
      # it is started as the counter's account, with its state in the run
      # directory.
      fill "$DEMO_EXAMPLES/Caddyfile" >"$run/Caddyfile"
      HOME=$run XDG_CONFIG_HOME=$run XDG_DATA_HOME=$run \
        "${as_user[@]}" caddy run --adapter caddyfile --config "$run/Caddyfile" >"$run/caddy.log" 2>&1 &
      web=$!
      stop_signal=TERM
    fi
    stop() {
      kill -"$stop_signal" "$web" 2>/dev/null || true
      kill -TERM -- "-$fcgi" 2>/dev/null || true
      wait || true
    }
    trap 'stop; exit 0' INT TERM
    wait "$web" || true
    stop
    ;;
  *)
    echo "unknown server: $server (lighttpd, apache, nginx or caddy)" >&2
    exit 2
    ;;
esac
