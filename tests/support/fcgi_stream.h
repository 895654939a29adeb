// FastCGI records as a web server writes and reads them, made and taken
// apart here on their own (not with the responder's record layer), for
// tests that speak to the responder.
#ifndef HIT_COUNTER_TESTS_SUPPORT_FCGI_STREAM_H_
#define HIT_COUNTER_TESTS_SUPPORT_FCGI_STREAM_H_

#include <cstdint>
#include <string>
#include <vector>

namespace fcgi_stream {

// One record: its header (with `padding` bytes of padding) and body.
std::string Record(int type, int id, const std::string& body, int padding = 0);
// BEGIN_REQUEST for request `id` in `role` (1: responder).
std::string Begin(int id, int role = 1, bool keep_connection = false);
// One name-value pair, with one-byte or four-byte lengths as their size asks.
std::string Pair(const std::string& name, const std::string& value);
// A whole request as nginx sends one: begin, parameters, their end, and an
// empty body.
std::string Get(int id, const std::string& method, bool keep_connection = false);
// A whole request with `pairs` as its parameters, in one record.
std::string RequestWith(int id, const std::string& pairs, bool keep_connection = false);
// A GET of the SVG image, with nginx's parameters for it.
std::string GetImage(int id, const std::string& method = "GET", bool keep_connection = false);

struct Parsed {
  int type;
  int id;
  std::string body;
};
// The whole records in `stream`, in order; a cut record at the end is left out.
std::vector<Parsed> Parse(const std::string& stream);

// What the responder answered to one request: its STDOUT, its END_REQUEST's
// application and protocol status, and whether one came.
struct Answer {
  std::string stdout_text;
  uint32_t app_status = 0;
  int protocol_status = -1;
  bool ended = false;
};
// The answer of request `id` in the records of `stream`.
Answer AnswerOf(const std::string& stream, int id = 1);

}  // namespace fcgi_stream

#endif  // HIT_COUNTER_TESTS_SUPPORT_FCGI_STREAM_H_
