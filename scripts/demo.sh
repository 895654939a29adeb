#!/usr/bin/env bash
# Builds the program and the digit pictures, lays out a small site in the
# build tree (build/default/demo-site: the page, the pictures under
# /Images/Count-GIFs, the counter file in var/ beside it) and serves it on
# 127.0.0.1 until Ctrl-C.
#
#   bash scripts/demo.sh [lighttpd|apache|nginx|caddy] [PORT]     (defaults: lighttpd 8080)
set -euo pipefail
cd "$(dirname "$0")/.."
server=${1:-lighttpd} port=${2:-8080}
. scripts/deps.sh
what="the build tools and the web server it needs"
# nginx and Caddy reach the counter over FastCGI: the responder, which
# spawn-fcgi starts; fcgiwrap stands in only for a build without one.
case $server in
  lighttpd) ensure_packages --for "$what" "${BUILD_PACKAGES[@]}" lighttpd ;;
  apache) ensure_packages --for "$what" "${BUILD_PACKAGES[@]}" apache2 ;;
  nginx) ensure_packages --for "$what" "${BUILD_PACKAGES[@]}" nginx-light spawn-fcgi fcgiwrap ;;
  caddy) ensure_packages --for "$what" "${BUILD_PACKAGES[@]}" caddy spawn-fcgi fcgiwrap ;;
  *) echo "usage: $0 [lighttpd|apache|nginx|caddy] [PORT]" >&2; exit 2 ;;
esac
cmake --preset default >/dev/null
cmake --build --preset default --target hit-counter-demo >/dev/null
exec demo/serve.sh build/default "$server" "$port"
