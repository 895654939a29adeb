// The page's other program: prints a fixed fragment of six digit pictures,
// as long as the counter's at the benchmark's counts, in one write, and does
// nothing else. What a server serves when the program it runs for the page
// costs only its start. Built with FRAGMENT_CGI, it writes the CGI form's
// header block first, as hit-counter-cgi does.
#include "fragment.h"

#include <unistd.h>

namespace {

constexpr char kOutput[] =
#if defined(FRAGMENT_CGI)
    "Content-Type: text/html\r\n"
    "Cache-Control: no-store, no-cache, must-revalidate, max-age=0\r\n"
    "Pragma: no-cache\r\n"
    "Expires: 0\r\n"
    "\r\n"
#endif
    BENCH_FRAGMENT;

}  // namespace

int main() {
  return write(STDOUT_FILENO, kOutput, sizeof kOutput - 1) == sizeof kOutput - 1 ? 0 : 1;
}
