// A responder written on Debian's libfcgi, answering every request with the
// fixed fragment of six digit pictures from THREADS threads that each accept
// and answer (the library's own pattern): the other way hit-counter-fcgi
// could have been built, measured beside its own fixed responder.
#include <fcgiapp.h>
#include <pthread.h>
#include <string.h>

#include "fragment.h"

namespace {

constexpr int kThreads = 64;
constexpr char kAnswer[] =
    "Content-Type: text/html\r\n"
    "Cache-Control: no-store, no-cache, must-revalidate, max-age=0\r\n"
    "Pragma: no-cache\r\n"
    "Expires: 0\r\n"
    "\r\n" BENCH_FRAGMENT;

void* Answer(void*) {
  FCGX_Request request;
  FCGX_InitRequest(&request, 0, 0);
  while (FCGX_Accept_r(&request) == 0) {
    FCGX_PutStr(kAnswer, sizeof kAnswer - 1, request.out);
    FCGX_Finish_r(&request);
  }
  return nullptr;
}

}  // namespace

int main() {
  FCGX_Init();
  pthread_t threads[kThreads];
  for (pthread_t& thread : threads) pthread_create(&thread, nullptr, Answer, nullptr);
  for (pthread_t& thread : threads) pthread_join(thread, nullptr);
  return 0;
}
