// What the responder writes on standard error: one way to write a line,
// and the words for each reason it could not start (the reasons come back
// as StartError values; this is the one place they become lines).
#include <stdio.h>
#include <string.h>

#include "responder/internal.h"

namespace responder {
namespace {

void SayLine(const char* program, const char* what, const char* reason) {
  hit::Output log;
  log.Append(program, strlen(program));
  log.Append(": ");
  log.Append(what, strlen(what));
  if (reason != nullptr) {
    log.Append(": ");
    log.Append(reason, strlen(reason));
  }
  log.Append("\n");
  platform::WriteStderr(log.data(), log.size());
}

}  // namespace

void Say(const char* program, const char* what) { SayLine(program, what, nullptr); }

void SayWithReason(const char* program, const char* what, int os_error) {
  SayLine(program, what, strerror(os_error));
}

void SayStartFailure(const char* program, const StartError& error) {
  switch (error.failure) {
    case StartFailure::kNone:
      return;
    case StartFailure::kNoListener:
      return Say(program,
                 "standard input is not a listening socket, nor was one handed on as systemd "
                 "hands them: the responder is started by its socket units (systemd) or by "
                 "spawn-fcgi, which hand it its sockets");
    case StartFailure::kNotListening: {
      char what[96];
      snprintf(what, sizeof what, "descriptor %d, handed on as a listening socket, is none",
               error.fd);
      return Say(program, what);
    }
    case StartFailure::kRoot:
      return Say(program,
                 "refusing to run as root: start it as its own account, hit-counter-fcgi, in the "
                 "group www-data (its socket unit does; spawn-fcgi -u hit-counter-fcgi -g "
                 "hit-counter-fcgi, or setpriv --reuid=hit-counter-fcgi "
                 "--regid=hit-counter-fcgi --init-groups)");
    case StartFailure::kSetUp:
      return SayWithReason(program, "cannot set up", error.os_error);
    case StartFailure::kNoWait:
      return SayWithReason(program, "cannot wait for connections", error.os_error);
    case StartFailure::kNoWorker:
      return SayWithReason(program, "cannot start a worker", error.os_error);
  }
}

}  // namespace responder
