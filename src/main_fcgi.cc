// hit-counter-fcgi: the counter as a FastCGI responder that stays running,
// for web servers that speak FastCGI (nginx, Caddy, Apache's
// mod_proxy_fcgi). As FastCGI has it, it takes no arguments and no
// settings: it serves the listening sockets it is handed, as its standard
// input (by spawn-fcgi, or a systemd socket unit) and as systemd hands
// them on (LISTEN_FDS, the one environment it reads), and each request
// gets what hit-counter-cgi would answer: the fragment, or, for
// /hit-counter.svg, the SVG image. It runs as the web server's
// account, never as root; a failure's cause goes to standard error, once
// per batch of hits.
#include "counter_location.h"
#include "platform.h"
#include "responder.h"

int main() {
  platform::PrepareProcess();
  static constexpr char kProgram[] = "hit-counter-fcgi";
  return responder::Serve(responder::HandedListeners(), HC_PATH(HIT_COUNTER_FILE),
                          HC_PATH(HIT_COUNTER_PICTURES_DIRECTORY), kProgram);
}
