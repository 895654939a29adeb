// fcgi-hits SOCKET COUNT: one client of the NFS check's responder (see
// tests/nfs/inside.sh). Sends COUNT hits to the FastCGI responder on the Unix
// socket SOCKET, one after another, each on a connection of its own as nginx
// sends them, and writes one line per hit to standard output: the fragment
// that the answer carries after its header block (the digit pictures, or a
// failure message), or "no answer: WHY" where no whole answer came. Several
// of them at once make the concurrent requests that the responder counts in
// batches.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fcgi_stream.h"

namespace {

// A responder that stops answering must show in the round's result, not
// hold the round until the machine's timeout: well past the lock's 5-second
// bound, which each request has on its own.
constexpr int kAnswerTimeoutSeconds = 60;

struct Exchange {
  std::string received;
  std::string error;  // empty when the connection was made and the answer read to its end
};

std::string ErrnoText(const char* what) { return std::string(what) + ": " + strerror(errno); }

// A connection to `socket_path`, or -1 with `error` set.
int Connect(const char* socket_path, std::string* error) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = ErrnoText("socket");
    return -1;
  }
  timeval timeout = {kAnswerTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, socket_path, sizeof address.sun_path - 1);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    *error = ErrnoText("connect");
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& data, std::string* error) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = ErrnoText("send");
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the responder closes the connection, which it does after the
// answer of a request that did not ask to keep it.
bool ReceiveAll(int fd, std::string* received, std::string* error) {
  char buffer[4096];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = ErrnoText("recv");
      return false;
    }
    if (n == 0) return true;
    received->append(buffer, static_cast<size_t>(n));
  }
}

Exchange OneHit(const char* socket_path) {
  Exchange exchange;
  int fd = Connect(socket_path, &exchange.error);
  if (fd < 0) return exchange;
  if (SendAll(fd, fcgi_stream::Get(1, "GET"), &exchange.error)) {
    ReceiveAll(fd, &exchange.received, &exchange.error);
  }
  close(fd);
  return exchange;
}

// The line that stands for one hit's exchange.
std::string LineOf(const Exchange& exchange) {
  if (!exchange.error.empty()) return "no answer: " + exchange.error;
  fcgi_stream::Answer answer = fcgi_stream::AnswerOf(exchange.received);
  if (!answer.ended) return "no answer: no END_REQUEST";
  if (answer.protocol_status != 0) {
    return "no answer: protocol status " + std::to_string(answer.protocol_status);
  }
  size_t body = answer.stdout_text.find("\r\n\r\n");
  if (body == std::string::npos) return "no answer: no header block";
  std::string fragment = answer.stdout_text.substr(body + 4);
  for (char& c : fragment) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return fragment;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: fcgi-hits SOCKET COUNT\n");
    return 2;
  }
  long count = strtol(argv[2], nullptr, 10);
  for (long i = 0; i < count; ++i) {
    std::string line = LineOf(OneHit(argv[1]));
    printf("%s\n", line.c_str());
    fflush(stdout);
  }
  return 0;
}
