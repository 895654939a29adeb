// hit-counter-cgi: the same hit, answered as a CGI program, for web servers
// that reach a program only that way (nginx and Caddy through fcgiwrap, IIS
// through #exec cgi): a header block that forbids caching, then exactly the
// fragment that hit-counter writes, failure messages included, so that the
// including page shows what it would show with #exec cmd. A HEAD request
// gets the headers and counts no hit. Everything goes out in one write; a
// failure's cause goes to standard error and to the system log.
#include "counter_location.h"
#include "hit_run.h"
#include "platform.h"

int main() {
  platform::PrepareProcess();
  hit::Output out;
  out.Append(hit::kCgiHeaders);
  int status = 0;
  hit::Output log;
  if (!platform::IsHeadRequest()) {
    status = hit::RunHit(HC_PATH(HIT_COUNTER_FILE), "hit-counter-cgi", &out, &log);
  }
  platform::WriteStdout(out.data(), out.size());
  if (log.size() > 0) {
    platform::WriteStderr(log.data(), log.size());
    // Not every server that runs the CGI form keeps its standard error
    // (Debian 12's Caddy drops what fcgiwrap passes on), so the cause also
    // goes where every administrator looks.
    platform::WriteSystemLog(HIT_COUNTER_SYSTEM_LOG, log.data(), log.size());
  }
  return status;
}
