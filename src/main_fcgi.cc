// hit-counter-fcgi: the counter as a FastCGI responder that stays running,
// for web servers that speak FastCGI (nginx, Caddy, Apache's
// mod_proxy_fcgi). As FastCGI has it, it takes no arguments and no
// settings: it serves the listening socket it is handed as its standard
// input (by its systemd socket unit, or by spawn-fcgi), and each request
// gets what hit-counter-cgi would answer. It runs as the web server's
// account, never as root; a failure's cause goes to standard error, once
// per batch of hits.
#include "counter_location.h"
#include "hit_run.h"
#include "platform.h"
#include "responder.h"

int main() {
  platform::PrepareProcess();
  static constexpr char kProgram[] = "hit-counter-fcgi";
  // Root would be a process that any request could reach, acting with every
  // right on the machine; a per-hit run by root decides afresh each time
  // whom to act as, which a process that stays running cannot undo.
  if (platform::RunAccount() == 0) {
    static constexpr char kRoot[] =
        "hit-counter-fcgi: refusing to run as root: start it as the web server's account "
        "(its socket unit does; spawn-fcgi -u www-data -g www-data)\n";
    platform::WriteStderr(kRoot, sizeof kRoot - 1);
    return 1;
  }
  return responder::Serve(0, HC_PATH(HIT_COUNTER_FILE), kProgram);
}
