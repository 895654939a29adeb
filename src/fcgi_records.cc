/*
 * Turns a FastCGI byte stream into events and builds the records sent back. Reader::Read takes
 * each record through header, body and padding, hands name-value pairs to ReadPairs as they
 * arrive, and lets EndOfBody judge the finished record against the state of the request under way.
 * Progress lives in members, not in the caller's buffer, so a record or a pair may break at any
 * byte between two calls. After kRequest the caller sends the answer and calls Answered; until
 * then Read takes nothing. The Append functions write to a buffer that must already have the room,
 * and return the length written.
 */
#include "fcgi_records.h"

#include <string.h>

#include "decimal.h"
#include "svg_image.h"

namespace fcgi {
namespace {

static_assert(svg::kImagePathLength <= 16, "the reader keeps 16 bytes of a value's end");

// Record types, as the protocol numbers them.
constexpr uint8_t kBeginRequest = 1, kAbortRequest = 2, kEndRequest = 3, kParams = 4, kStdin = 5,
                  kStdout = 6, kData = 8, kGetValues = 9, kGetValuesResult = 10,
                  kUnknownTypeRecord = 11;
constexpr uint16_t kResponder = 1;
constexpr uint8_t kKeepConnection = 1;

// `length` is the length the stream announced, while `kept` holds at most its first 16 bytes and
// perhaps remains of an earlier pair. Comparing lengths first keeps memcmp off both, as long as
// `name` itself has no more than 16 characters.
bool Is(const unsigned char* kept, uint32_t length, const char* name) {
  size_t name_length = strlen(name);
  return length == name_length && memcmp(kept, name, name_length) == 0;
}

// Numbers go high byte first: a length of 300 is written as 1, 44. `length` must not pass 65535,
// since two bytes carry it.
size_t AppendHeader(uint8_t type, uint16_t id, size_t length, unsigned char* out) {
  out[0] = 1;
  out[1] = type;
  out[2] = static_cast<unsigned char>(id >> 8);
  out[3] = static_cast<unsigned char>(id);
  out[4] = static_cast<unsigned char>(length >> 8);
  out[5] = static_cast<unsigned char>(length);
  out[6] = 0;  // no padding
  out[7] = 0;
  return 8;
}

// Writes both lengths in the one-byte form, so name and value must each stay below 128 bytes; a
// set top bit would announce a four-byte length.
size_t AppendPair(const char* name, const char* value, unsigned char* out) {
  size_t name_length = strlen(name), value_length = strlen(value);
  out[0] = static_cast<unsigned char>(name_length);
  out[1] = static_cast<unsigned char>(value_length);
  memcpy(out + 2, name, name_length);
  memcpy(out + 2 + name_length, value, value_length);
  return 2 + name_length + value_length;
}

}  // namespace

// The three states are tried in turn within one pass, without testing for more input between them.
// An empty STDIN record is eight header bytes and nothing else: its body and padding finish with
// zero bytes taken, so kRequest is reported at once instead of waiting for a byte that may not
// come.
size_t Reader::Read(const unsigned char* data, size_t size, Event* event) {
  *event = Event::kNone;
  if (bad_) {
    *event = Event::kBad;
    return 0;
  }
  // A whole request is waiting for its answer: nothing more until then.
  if (request_ == RequestState::kReady) return 0;
  size_t used = 0;
  while (used < size) {
    const size_t left = size - used;
    if (record_ == RecordState::kHeader) {
      size_t take = 8 - header_got_ < left ? 8 - header_got_ : left;
      memcpy(header_ + header_got_, data + used, take);
      header_got_ += static_cast<uint32_t>(take);
      used += take;
      if (header_got_ < 8) break;
      header_got_ = 0;
      if (header_[0] != 1) {
        bad_ = true;
        *event = Event::kBad;
        return used;
      }
      type_ = header_[1];
      id_ = static_cast<uint16_t>(header_[2] << 8 | header_[3]);
      body_length_ = static_cast<uint32_t>(header_[4] << 8 | header_[5]);
      // Counts down as the body arrives, while body_length_ stays whole: EndOfBody needs it to
      // tell an empty record, which ends a stream, from one with content.
      body_left_ = body_length_;
      padding_left_ = header_[6];
      // A begin record has exactly its eight bytes; the stream toward the
      // next answer, and the parameters and body of the request under way,
      // have their bounds, checked before any byte of the record is read.
      // (No sum can wrap: each record adds at most 65798 to a sum refused
      // past 1.2 MB.)
      taken_ += 8 + body_length_ + padding_left_;
      bool fits = taken_ <= kMaxRequestBytes && (type_ != kBeginRequest || body_length_ == 8);
      if (type_ == kParams && id_ == request_id_ && request_ == RequestState::kParams) {
        param_bytes_ += body_length_;
        fits = fits && param_bytes_ <= kMaxParamBytes;
      }
      if (type_ == kStdin && id_ == request_id_ && request_ == RequestState::kStdin) {
        body_bytes_ += body_length_;
        fits = fits && body_bytes_ <= kMaxBodyBytes;
      }
      // Pairs of the parameters and of a query are read by one state: a
      // query amid a request's parameters is not taken.
      if (type_ == kGetValues && request_ == RequestState::kParams) fits = false;
      if (!fits) {
        bad_ = true;
        *event = Event::kBad;
        return used;
      }
      record_ = RecordState::kBody;
    }
    if (record_ == RecordState::kBody) {
      const size_t rest = size - used;
      size_t take = body_left_ < rest ? body_left_ : rest;
      const unsigned char* body = data + used;
      if (type_ == kBeginRequest) {
        // The offset is what earlier calls already stored: with five bytes in one read and three
        // in the next, the second copy starts at 5. The length check at the header keeps this
        // inside begin_.
        memcpy(begin_ + (body_length_ - body_left_), body, take);
      } else if ((type_ == kParams && id_ == request_id_ && request_ == RequestState::kParams) ||
                 (type_ == kGetValues && id_ == 0)) {
        ReadPairs(body, take);
      }
      body_left_ -= static_cast<uint32_t>(take);
      used += take;
      if (body_left_ > 0) break;
      record_ = RecordState::kPadding;
    }
    if (record_ == RecordState::kPadding) {
      const size_t rest = size - used;
      size_t take = padding_left_ < rest ? padding_left_ : rest;
      padding_left_ -= static_cast<uint32_t>(take);
      used += take;
      if (padding_left_ > 0) break;
      // Set before the event is returned, so that the next call starts on a fresh header.
      record_ = RecordState::kHeader;
      *event = EndOfBody();
      if (*event == Event::kBad) bad_ = true;
      if (*event != Event::kNone) return used;
    }
  }
  return used;
}

// Runs once for each record that passed the header checks, after its padding. Records of another
// request id, such as the parameters still arriving for a refused request, are dropped without an
// event, though their bytes still count in taken_.
Event Reader::EndOfBody() {
  // request_id_ keeps its old value after a request ends, so the id alone would match a request
  // that is over.
  const bool ours = request_ != RequestState::kIdle && id_ == request_id_;
  switch (type_) {
    case kBeginRequest: {
      if (id_ == 0) return Event::kBad;
      if (request_ != RequestState::kIdle) {
        if (ours) return Event::kBad;
        // One request at a time on a connection (as GET_VALUES says).
        refused_id_ = id_;
        // request_ is left as it is: the request under way goes on after the refusal is sent.
        refused_status_ = kCantMultiplex;
        return Event::kRefused;
      }
      const uint16_t role = static_cast<uint16_t>(begin_[0] << 8 | begin_[1]);
      if (role != kResponder) {
        refused_id_ = id_;
        refused_status_ = kUnknownRole;
        return Event::kRefused;
      }
      request_ = RequestState::kParams;
      request_id_ = id_;
      keep_connection_ = (begin_[2] & kKeepConnection) != 0;
      // On a connection that stays open these still hold the previous request's findings; a GET
      // after a HEAD would otherwise pass for a HEAD.
      head_ = document_uri_ = document_uri_image_ = script_name_image_ = false;
      param_bytes_ = body_bytes_ = 0;
      pair_ = PairState::kNameLength;
      length_got_ = 0;
      return Event::kNone;
    }
    case kAbortRequest:
      if (!ours) return Event::kNone;
      // A web server aborts a request when its visitor has gone; one that
      // only begins and aborts them, again and again, is no web server.
      if (++aborts_ > kMaxAborts) return Event::kBad;
      // taken_ is not reset here, so the bytes of aborted requests keep counting until one is
      // answered.
      request_ = RequestState::kIdle;
      // A pair its parameters left cut is no part of what comes next.
      pair_ = PairState::kNameLength;
      length_got_ = 0;
      refused_id_ = id_;
      return Event::kAborted;
    case kParams:
      if (!ours) return Event::kNone;
      if (request_ != RequestState::kParams) return Event::kBad;
      if (body_length_ > 0) return Event::kNone;
      // The end of the parameters may not cut a pair short.
      if (pair_ != PairState::kNameLength || length_got_ != 0) return Event::kBad;
      request_ = RequestState::kStdin;
      return Event::kNone;
    case kStdin:
      if (!ours) return Event::kNone;
      if (request_ != RequestState::kStdin) return Event::kBad;
      // The body is not the counter's business; its end is.
      if (body_length_ > 0) return Event::kNone;
      request_ = RequestState::kReady;
      return Event::kRequest;
    case kData:
      return Event::kNone;
    case kGetValues: {
      if (id_ != 0) return Event::kBad;
      const bool whole = pair_ == PairState::kNameLength && length_got_ == 0;
      // Reset after `whole` has noted whether the query stopped inside a pair, so that the pairs
      // of a later record start from a length.
      pair_ = PairState::kNameLength;
      length_got_ = 0;
      if (!whole) return Event::kBad;
      return Event::kValues;
    }
    default:
      if (id_ != 0) return Event::kBad;
      unknown_type_ = type_;
      return Event::kUnknownType;
  }
}

// Resumes wherever the last call stopped. For the bytes 14, 4, "REQUEST_METHOD", "HEAD" it reads
// two lengths, then 14 bytes into name_, then 4 into value_, and EndOfPair sets head_.
void Reader::ReadPairs(const unsigned char* data, size_t size) {
  size_t i = 0;
  while (i < size) {
    if (pair_ == PairState::kNameLength || pair_ == PairState::kValueLength) {
      const unsigned char c = data[i++];
      uint32_t length;
      // Only the first byte of a length chooses its form; later bytes may have the top bit either
      // way. The bytes 0x80, 0, 1, 44 make 300 once the mask has removed that bit.
      if (length_got_ == 0 && (c & 0x80) == 0) {
        length = c;
      } else {
        length_bytes_[length_got_++] = c;
        if (length_got_ < 4) continue;
        length = static_cast<uint32_t>(length_bytes_[0] & 0x7F) << 24 |
                 static_cast<uint32_t>(length_bytes_[1]) << 16 |
                 static_cast<uint32_t>(length_bytes_[2]) << 8 | length_bytes_[3];
      }
      length_got_ = 0;
      pair_got_ = 0;
      if (pair_ == PairState::kNameLength) {
        name_length_ = length;
        pair_ = PairState::kValueLength;
      } else {
        value_length_ = length;
        pair_ = PairState::kName;
        SkipEmpty();
      }
      continue;
    }
    const bool name = pair_ == PairState::kName;
    const uint32_t length = name ? name_length_ : value_length_;
    const size_t rest = size - i;
    const size_t take = length - pair_got_ < rest ? length - pair_got_ : rest;
    // Bytes past the first kKept are counted but not stored, so a long value needs no more room
    // than a short one.
    if (pair_got_ < kKept) {
      const size_t keep = kKept - pair_got_ < take ? kKept - pair_got_ : take;
      memcpy((name ? name_ : value_) + pair_got_, data + i, keep);
    }
    if (!name) KeepTail(data + i, take);
    pair_got_ += static_cast<uint32_t>(take);
    i += take;
    if (pair_got_ < length) continue;
    pair_got_ = 0;
    if (name) {
      pair_ = PairState::kValue;
      SkipEmpty();
    } else {
      EndOfPair();
    }
  }
}

// A part of length zero has no byte to trigger its end in ReadPairs. Left waiting, a last
// parameter with an empty value would look cut short when the parameters end. The order matters:
// an empty name moves on to the value, which may be empty too.
void Reader::SkipEmpty() {
  if (pair_ == PairState::kName && name_length_ == 0) pair_ = PairState::kValue;
  if (pair_ == PairState::kValue && value_length_ == 0) EndOfPair();
}

// type_ tells whether the pair belongs to a query or to a request. A repeated parameter overwrites
// the earlier finding, so the last one counts.
void Reader::EndOfPair() {
  if (type_ == kGetValues) {
    if (Is(name_, name_length_, "FCGI_MAX_CONNS")) values_asked_ |= kMaxConns;
    if (Is(name_, name_length_, "FCGI_MAX_REQS")) values_asked_ |= kMaxReqs;
    if (Is(name_, name_length_, "FCGI_MPXS_CONNS")) values_asked_ |= kMpxsConns;
  } else if (Is(name_, name_length_, "REQUEST_METHOD")) {
    head_ = Is(value_, value_length_, "HEAD");
  } else if (Is(name_, name_length_, "DOCUMENT_URI")) {
    // Set whatever the value is: a DOCUMENT_URI that is not the image's still overrides
    // SCRIPT_NAME.
    document_uri_ = true;
    document_uri_image_ = TailIsImagePath();
  } else if (Is(name_, name_length_, "SCRIPT_NAME")) {
    script_name_image_ = TailIsImagePath();
  }
  pair_ = PairState::kNameLength;
  length_got_ = 0;
  pair_got_ = 0;
}

// The newest byte stays at the end of value_tail_. When 3 bytes arrive, the last 13 held move to
// the front and the new ones go in at 13. After a short value the front still has bytes of earlier
// ones.
void Reader::KeepTail(const unsigned char* data, size_t size) {
  if (size >= kKept) {
    memcpy(value_tail_, data + size - kKept, kKept);
    return;
  }
  memmove(value_tail_, value_tail_ + size, kKept - size);
  memcpy(value_tail_ + kKept - size, data, size);
}

bool Reader::TailIsImagePath() const {
  // Only the value's own bytes: a shorter value's are the last of the tail.
  const size_t length = value_length_ < kKept ? value_length_ : kKept;
  return svg::IsImagePath(reinterpret_cast<const char*>(value_tail_) + kKept - length, length);
}

void Reader::Answered() {
  // A query can be answered while a request is still arriving; that must neither end the request
  // nor renew its bounds.
  if (request_ == RequestState::kReady) {
    request_ = RequestState::kIdle;
    taken_ = aborts_ = 0;
  }
  values_asked_ = 0;
}

// For 70000 bytes this writes records of 65535 and 4465, then the empty one and END_REQUEST: 70040
// bytes in all. An empty body goes straight to the empty record, which must not come earlier
// because it ends STDOUT.
size_t AppendAnswer(uint16_t id, const char* body, size_t size, uint32_t app_status,
                    unsigned char* out) {
  size_t n = 0;
  for (size_t sent = 0; sent < size;) {
    const size_t part = size - sent < kMaxRecordContent ? size - sent : kMaxRecordContent;
    n += AppendHeader(kStdout, id, part, out + n);
    memcpy(out + n, body + sent, part);
    n += part;
    sent += part;
  }
  n += AppendHeader(kStdout, id, 0, out + n);
  return n + AppendEndRequest(id, app_status, kRequestComplete, out + n);
}

size_t AppendEndRequest(uint16_t id, uint32_t app_status, uint8_t protocol_status,
                        unsigned char* out) {
  size_t n = AppendHeader(kEndRequest, id, 8, out);
  out[n++] = static_cast<unsigned char>(app_status >> 24);
  out[n++] = static_cast<unsigned char>(app_status >> 16);
  out[n++] = static_cast<unsigned char>(app_status >> 8);
  out[n++] = static_cast<unsigned char>(app_status);
  out[n++] = protocol_status;
  memset(out + n, 0, 3);
  return n + 3;
}

size_t AppendUnknownType(uint8_t type, unsigned char* out) {
  size_t n = AppendHeader(kUnknownTypeRecord, 0, 8, out);
  out[n++] = type;
  memset(out + n, 0, 7);
  return n + 7;
}

size_t AppendValues(unsigned asked, uint32_t max_conns, unsigned char* out) {
  unsigned char body[64];
  size_t length = 0;
  char conns[decimal::kMaxDigits + 1];
  // Format writes no ending zero, and AppendPair measures with strlen.
  conns[decimal::Format(max_conns, conns)] = '\0';
  if (asked & kMaxConns) length += AppendPair("FCGI_MAX_CONNS", conns, body + length);
  if (asked & kMaxReqs) length += AppendPair("FCGI_MAX_REQS", conns, body + length);
  // "0" matches EndOfBody, which refuses a second request on a busy connection; for the same
  // reason the two limits above share one number.
  if (asked & kMpxsConns) length += AppendPair("FCGI_MPXS_CONNS", "0", body + length);
  size_t n = AppendHeader(kGetValuesResult, 0, length, out);
  memcpy(out + n, body, length);
  return n + length;
}

}  // namespace fcgi
