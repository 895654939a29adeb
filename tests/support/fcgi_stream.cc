/*
 * Builds request byte streams by joining records, and reads reply streams back into records. Every
 * request builder goes through Record, which alone writes the 8-byte header, and Parse undoes that
 * layout. AnswerOf runs Parse over a whole stream and folds the records of one id into an Answer.
 * Nothing is kept between calls.
 */
#include "fcgi_stream.h"

namespace fcgi_stream {

// Id and body size get two bytes each, high byte first, so id 300 is written as 1, 44. The body
// must stay within 65535 bytes and the padding within 255 for the header to match what follows it.
std::string Record(int type, int id, const std::string& body, int padding) {
  std::string record = {1,
                        static_cast<char>(type),
                        static_cast<char>(id >> 8),
                        static_cast<char>(id),
                        static_cast<char>(body.size() >> 8),
                        static_cast<char>(body.size()),
                        static_cast<char>(padding),
                        0};
  return record + body + std::string(static_cast<size_t>(padding), '\0');
}

std::string Begin(int id, int role, bool keep_connection) {
  std::string body = {static_cast<char>(role >> 8),
                      static_cast<char>(role),
                      static_cast<char>(keep_connection ? 1 : 0),
                      0,
                      0,
                      0,
                      0,
                      0};
  return Record(1, id, body);
}

namespace {
std::string Length(size_t length) {
  if (length < 128) return std::string(1, static_cast<char>(length));
  // The top bit marks the four-byte form: 200 becomes 0x80, 0, 0, 200.
  return {static_cast<char>(0x80 | (length >> 24)), static_cast<char>(length >> 16),
          static_cast<char>(length >> 8), static_cast<char>(length)};
}
}  // namespace

std::string Pair(const std::string& name, const std::string& value) {
  return Length(name.size()) + Length(value.size()) + name + value;
}

std::string Get(int id, const std::string& method, bool keep_connection) {
  return Begin(id, 1, keep_connection) +
         Record(4, id,
                Pair("REQUEST_METHOD", method) + Pair("SCRIPT_NAME", "/hit-counter") +
                    Pair("SERVER_SOFTWARE", "test")) +
         Record(4, id, "") + Record(5, id, "");
}

std::string RequestWith(int id, const std::string& pairs, bool keep_connection) {
  return Begin(id, 1, keep_connection) + Record(4, id, pairs) + Record(4, id, "") +
         Record(5, id, "");
}

std::string GetImage(int id, const std::string& method, bool keep_connection) {
  return RequestWith(id,
                     Pair("REQUEST_METHOD", method) + Pair("SCRIPT_NAME", "/hit-counter.svg") +
                         Pair("DOCUMENT_URI", "/hit-counter.svg") + Pair("SERVER_SOFTWARE", "test"),
                     keep_connection);
}

std::vector<Parsed> Parse(const std::string& stream) {
  std::vector<Parsed> records;
  size_t at = 0;
  // `at` never passes the end, because a record is stepped over only once it is known to fit, so
  // this subtraction cannot wrap.
  while (stream.size() - at >= 8) {
    const unsigned char* h = reinterpret_cast<const unsigned char*>(stream.data() + at);
    size_t length = static_cast<size_t>(h[4] << 8 | h[5]);
    size_t padding = h[6];
    if (stream.size() - at < 8 + length + padding) break;
    records.push_back({h[1], h[2] << 8 | h[3], stream.substr(at + 8, length)});
    at += 8 + length + padding;
  }
  return records;
}

Answer AnswerOf(const std::string& stream, int id) {
  Answer answer;
  for (const Parsed& record : Parse(stream)) {
    if (record.id != id) continue;
    // Output may be split over several records, so bodies are joined in stream order.
    if (record.type == 6) answer.stdout_text += record.body;
    if (record.type == 3 && record.body.size() == 8) {
      const unsigned char* b = reinterpret_cast<const unsigned char*>(record.body.data());
      // Widened before the shift, since a first byte of 128 or more would overflow a signed int.
      answer.app_status = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
                          static_cast<uint32_t>(b[2]) << 8 | b[3];
      answer.protocol_status = b[4];
      answer.ended = true;
    }
  }
  return answer;
}

}  // namespace fcgi_stream
