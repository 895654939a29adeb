// The FastCGI record layer of the responder: reading a connection's byte
// stream into requests, and writing the records of their answers.
//
// A web server opens a connection, sends BEGIN_REQUEST, the request's
// parameters as PARAMS records ended by an empty one, its body as STDIN
// records ended by an empty one, and reads the answer: STDOUT records ended
// by an empty one, then END_REQUEST. The reader keeps nothing of a request
// but what the responder needs (its id, whether the connection stays open,
// whether it is a HEAD request, whether it asks for the SVG image), so a
// connection costs the same few bytes
// whatever its parameters hold, and any split of the stream into reads is
// read the same way.
#ifndef HIT_COUNTER_FCGI_RECORDS_H_
#define HIT_COUNTER_FCGI_RECORDS_H_

#include <stddef.h>
#include <stdint.h>

namespace fcgi {

// What the reader stopped at. After kRequest it reads nothing more until
// Answered() (the answer goes out first); after the others it goes on.
enum class Event {
  kNone,         // every byte given was read; more are needed
  kRequest,      // a whole request: request_id(), keep_connection(), head(), image()
  kValues,       // a GET_VALUES query: values_asked() says which values
  kUnknownType,  // a management record of a type it does not know: unknown_type()
  kRefused,      // a request it will not take: refused_id(), refused_status()
  kAborted,      // the request under way was aborted: refused_id() to end
  kBad,          // the stream is not FastCGI, or asks for more than it allows
};

// The values that a GET_VALUES query may ask for, as bits of values_asked().
inline constexpr unsigned kMaxConns = 1, kMaxReqs = 2, kMpxsConns = 4;

// The protocol status of an END_REQUEST record.
inline constexpr uint8_t kRequestComplete = 0, kCantMultiplex = 1, kUnknownRole = 3;

class Reader {
 public:
  // What one request may make the reader take, each checked at the header
  // of the record that would pass it, before that record's bytes are read
  // (responder.h gives the web servers' figures behind each): its
  // parameters (names, values and their lengths), its body, and all the
  // records a connection sends from the answer of its last request (or its
  // start) to the end of the next one, whatever their type or request:
  // the largest parameters and body, their headers and padding, and room
  // for a few queries besides. Past any of them the stream is kBad.
  static constexpr uint32_t kMaxParamBytes = 64 * 1024;
  static constexpr uint32_t kMaxBodyBytes = 1024 * 1024;
  static constexpr uint32_t kMaxRequestBytes = kMaxParamBytes + kMaxBodyBytes + 64 * 1024;
  // The most requests a connection may begin and abort in a row, with no
  // request answered between them; the next abort is kBad.
  static constexpr uint32_t kMaxAborts = 8;

  // Reads from `data` (`size` bytes) up to the first event, and returns how
  // many bytes it took; the caller acts on `*event` and gives it the rest.
  // After kBad it takes nothing more.
  size_t Read(const unsigned char* data, size_t size, Event* event);

  // The answer of the request (or of the query) has gone out: the reader
  // goes on with the connection's next request. An answered request starts
  // the bounds of kMaxRequestBytes and kMaxAborts afresh.
  void Answered();

  uint16_t request_id() const { return request_id_; }
  bool keep_connection() const { return keep_connection_; }
  bool head() const { return head_; }
  // Whether the request asks for the SVG image: its DOCUMENT_URI, where it
  // sends one, else its SCRIPT_NAME, ends with svg::kImagePath (the last of
  // each, where one comes twice).
  bool image() const { return document_uri_ ? document_uri_image_ : script_name_image_; }
  unsigned values_asked() const { return values_asked_; }
  uint8_t unknown_type() const { return unknown_type_; }
  uint16_t refused_id() const { return refused_id_; }
  uint8_t refused_status() const { return refused_status_; }

 private:
  enum class RecordState : uint8_t { kHeader, kBody, kPadding };
  enum class RequestState : uint8_t { kIdle, kParams, kStdin, kReady };
  // Where a name-value pair stands: its two lengths (one byte, or four with
  // the top bit set), then the name, then the value.
  enum class PairState : uint8_t { kNameLength, kValueLength, kName, kValue };

  Event EndOfBody();
  void ReadPairs(const unsigned char* data, size_t size);
  // Moves past a name or value that has no bytes, ending the pair there.
  void SkipEmpty();
  void EndOfPair();
  // Keeps the last kKept bytes of the value being read, `size` more at `data`.
  void KeepTail(const unsigned char* data, size_t size);
  // Whether the value just read ends with svg::kImagePath.
  bool TailIsImagePath() const;

  RecordState record_ = RecordState::kHeader;
  RequestState request_ = RequestState::kIdle;
  bool bad_ = false;
  unsigned char header_[8] = {};
  uint32_t header_got_ = 0;
  uint8_t type_ = 0;
  uint16_t id_ = 0;
  uint32_t body_left_ = 0;
  uint32_t body_length_ = 0;
  uint32_t padding_left_ = 0;
  unsigned char begin_[8] = {};

  uint16_t request_id_ = 0;
  bool keep_connection_ = false;
  bool head_ = false;
  bool document_uri_ = false;
  bool document_uri_image_ = false;
  bool script_name_image_ = false;
  uint32_t param_bytes_ = 0;
  uint32_t body_bytes_ = 0;
  // All the bytes taken, and the requests aborted, since the last answered
  // request (or the start).
  uint32_t taken_ = 0;
  uint32_t aborts_ = 0;

  PairState pair_ = PairState::kNameLength;
  unsigned char length_bytes_[4] = {};
  uint32_t length_got_ = 0;
  uint32_t name_length_ = 0;
  uint32_t value_length_ = 0;
  uint32_t pair_got_ = 0;
  // The start of the name and of the value, and the end of the value:
  // enough to know the few that matter (the names and REQUEST_METHOD's
  // values are all shorter; a path's end is compared with svg::kImagePath,
  // no longer).
  static constexpr uint32_t kKept = 16;
  unsigned char name_[kKept] = {};
  unsigned char value_[kKept] = {};
  unsigned char value_tail_[kKept] = {};

  unsigned values_asked_ = 0;
  uint8_t unknown_type_ = 0;
  uint16_t refused_id_ = 0;
  uint8_t refused_status_ = 0;
};

// The most content that one record carries.
inline constexpr size_t kMaxRecordContent = 65535;

// Room that AppendAnswer needs beyond the `size` bytes of the answer: a
// header for each STDOUT record, the end of STDOUT and END_REQUEST.
constexpr size_t AnswerFraming(size_t size) {
  return (size + kMaxRecordContent - 1) / kMaxRecordContent * 8 + 8 + 16;
}

// Appends to `out` the records of request `id`'s whole answer: `body` as
// STDOUT records of at most kMaxRecordContent bytes each, the end of
// STDOUT, and END_REQUEST with `app_status`; returns the bytes written
// (`size` + AnswerFraming(size)).
size_t AppendAnswer(uint16_t id, const char* body, size_t size, uint32_t app_status,
                    unsigned char* out);

// Appends an END_REQUEST of request `id` with `protocol_status` (16 bytes).
size_t AppendEndRequest(uint16_t id, uint32_t app_status, uint8_t protocol_status,
                        unsigned char* out);

// Appends the UNKNOWN_TYPE answer for a management record of `type` (16 bytes).
size_t AppendUnknownType(uint8_t type, unsigned char* out);

// Appends the GET_VALUES_RESULT for the values in `asked` (at most 72 bytes):
// one request at a time per connection, `max_conns` connections.
size_t AppendValues(unsigned asked, uint32_t max_conns, unsigned char* out);

}  // namespace fcgi

#endif  // HIT_COUNTER_FCGI_RECORDS_H_
