/*
 * Feeds hand-built FastCGI byte streams to fcgi::Reader and compares the events it reports,
 * written out as one string, with the string each case expects. Events() does the feeding and cuts
 * a stream into pieces of a chosen size, so that the same case can show that the cuts make no
 * difference. The reader tests cover what is accepted, what is refused and the bounds on one
 * request, mostly as tables of streams made with the fcgi_stream helpers. The last test goes the
 * other way: it has the Append functions write records into a buffer, parses them back and checks
 * their types, ids and bodies.
 */
#include "fcgi_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fcgi_stream.h"

namespace {

using fcgi::Event;
using fcgi_stream::Begin;
using fcgi_stream::Get;
using fcgi_stream::Pair;
using fcgi_stream::Record;
using fcgi_stream::RequestWith;

// What a stream comes to, read in pieces of `piece` bytes (0: all at once):
// the events in order, with the request's facts for each kRequest, as
// "request 1 keep head", "values 5", "refused 2/3", "bad". After a request
// the reader is told it was answered, as the responder does.
std::string Events(const std::string& stream, size_t piece = 0) {
  // One reader serves the whole stream, so whatever it holds of a half-read record or request has
  // to last from one Read to the next.
  fcgi::Reader reader;
  std::string said;
  std::string pending;
  size_t at = 0;
  // Bytes the reader left behind keep the loop going after the stream is used up: with everything
  // in one piece, a second request is still in pending when the first is reported.
  while (at < stream.size() || !pending.empty()) {
    // New bytes are taken only once the last piece is used up. What a Read leaves is offered again
    // by itself, so the reader may see fewer than `piece` bytes but never more (unless `piece` is
    // 0).
    if (pending.empty()) {
      size_t take = piece == 0 ? stream.size() - at : std::min(piece, stream.size() - at);
      pending = stream.substr(at, take);
      at += take;
    }
    Event event;
    size_t used =
        reader.Read(reinterpret_cast<const unsigned char*>(pending.data()), pending.size(), &event);
    pending.erase(0, used);
    switch (event) {
      case Event::kNone:
        break;
      case Event::kRequest:
        said += "request " + std::to_string(reader.request_id()) +
                (reader.keep_connection() ? " keep" : "") + (reader.head() ? " head" : "") +
                (reader.image() ? " image" : "") + ";";
        reader.Answered();
        break;
      case Event::kValues:
        said += "values " + std::to_string(reader.values_asked()) + ";";
        reader.Answered();
        break;
      case Event::kUnknownType:
        said += "unknown " + std::to_string(reader.unknown_type()) + ";";
        break;
      case Event::kRefused:
        // Answered() is not called here, since a refusal leaves the request under way as it was:
        // in "refused 2/1;request 1;" request 2 is turned away and request 1 still completes.
        said += "refused " + std::to_string(reader.refused_id()) + "/" +
                std::to_string(reader.refused_status()) + ";";
        break;
      case Event::kAborted:
        // The id of an aborted request comes from refused_id(), the same accessor that a refusal
        // uses.
        said += "aborted " + std::to_string(reader.refused_id()) + ";";
        break;
      case Event::kBad:
        // A bad stream ends the reading at once. The word has no semicolon and is always the last,
        // and the events before it are kept, as in "values 1;bad".
        return said + "bad";
    }
    // With no event and no byte taken, the same bytes would be offered for ever. Ending with
    // "stuck", which no case expects, makes that a failed comparison instead of a hang.
    if (event == Event::kNone && used == 0 && !pending.empty()) return said + "stuck";
  }
  // A stream that stops amid a record is no error here: the events so far are the result, which is
  // "" for the cut GET.
  return said;
}

TEST(FcgiReader, ReadsEachStreamAlikeWhateverItsPieces) {
  const std::string get = Get(1, "GET");
  struct Case {
    const char* what;
    std::string stream;
    std::string events;
  };
  // 300 is over 127, the most that a one-byte length can say in a FastCGI pair, so a pair with
  // this value needs the four-byte form.
  const std::string long_value(300, 'x');
  // Role 1 (responder) in two bytes, flags 0, then five reserved bytes. The length is given
  // because the text starts with a NUL, at which a plain literal would end.
  const std::string responder_begin("\0\1\0\0\0\0\0\0", 8);
  // The empty records that end the parameters and the body. After a begin record of the wrong
  // length they complete a request, so a reader that let the length pass would say "request 1;"
  // and not "bad".
  const std::string params_and_body = Record(4, 1, "") + Record(5, 1, "");
  // Some numbers in the table: Pair("REQUEST_METHOD", "HEAD") is 2 + 14 + 4 = 20 bytes, so a cut
  // at 17 leaves "H" in one record and "EAD" in the next. The long SCRIPT_NAME pair has 5 length
  // bytes and 11 of name, so a cut at 310 comes after 294 of the 300 x's, ahead of the part that
  // is matched. In "refused 1/3" and "refused 2/1" the second number is the protocol status: 3 for
  // an unknown role, 1 for a connection that can't multiplex.
  const Case cases[] = {
      {"a GET", get, "request 1;"},
      {"a HEAD", Get(7, "HEAD"), "request 7 head;"},
      {"head, in other letters", Get(1, "head"), "request 1;"},
      {"a method that starts as HEAD", Get(1, "HEADER"), "request 1;"},
      {"kept open, two requests", Get(1, "GET", true) + Get(2, "HEAD", true),
       "request 1 keep;request 2 keep head;"},
      {"four-byte lengths",
       Begin(3) + Record(4, 3, Pair(long_value, "v") + Pair("REQUEST_METHOD", "HEAD")) +
           Record(4, 3, "") + Record(5, 3, ""),
       "request 3 head;"},
      {"a pair's value split between records",
       Begin(3) +
           Record(4, 3, Pair(long_value, "v") + Pair("REQUEST_METHOD", "HEAD").substr(0, 17)) +
           Record(4, 3, Pair("REQUEST_METHOD", "HEAD").substr(17)) + Record(4, 3, "") +
           Record(5, 3, ""),
       "request 3 head;"},
      {"padding after each record",
       Record(1, 1, std::string("\0\1\0\0\0\0\0\0", 8), 5) +
           Record(4, 1, Pair("REQUEST_METHOD", "HEAD"), 7) + Record(4, 1, "", 3) +
           Record(5, 1, "body", 255) + Record(5, 1, "", 1),
       "request 1 head;"},
      {"records of other requests are let be",
       Begin(1) + Record(4, 9, "junk") + Record(4, 1, Pair("REQUEST_METHOD", "HEAD")) +
           Record(5, 9, "") + Record(4, 1, "") + Record(8, 1, "data") + Record(5, 1, ""),
       "request 1 head;"},
      {"empty names and values",
       Begin(1) + Record(4, 1, Pair("", "") + Pair("A", "") + Pair("", "b")) + Record(4, 1, "") +
           Record(5, 1, ""),
       "request 1;"},
      {"a query of the values",
       Record(9, 0, Pair("FCGI_MPXS_CONNS", "") + Pair("FCGI_MAX_CONNS", "")), "values 5;"},
      {"an unknown management record, then a request", Record(42, 0, "??") + get,
       "unknown 42;request 1;"},
      {"a role it does not play", Begin(1, 2) + get, "refused 1/3;request 1;"},
      {"a second request on the connection",
       Begin(1) + Begin(2) + Record(4, 1, "") + Record(5, 1, ""), "refused 2/1;request 1;"},
      {"an aborted request, then another", Begin(1) + Record(2, 1, "") + Get(1, "GET"),
       "aborted 1;request 1;"},
      {"not version 1", std::string("\2") + get.substr(1), "bad"},
      {"a begin record of the wrong length", Record(1, 1, "1234567") + get, "bad"},
      // A responder's begin record but for its length, then a whole request.
      {"a begin record of 9 bytes", Record(1, 1, responder_begin + "\1") + params_and_body, "bad"},
      {"a begin record of 16 bytes, padded",
       Record(1, 1, responder_begin + responder_begin, 3) + params_and_body, "bad"},
      {"a begin record of 4000 bytes, padded",
       Record(1, 1, responder_begin + std::string(3992, '\1'), 200) + params_and_body, "bad"},
      {"a begin record for id 0", Begin(0), "bad"},
      {"the same request begun twice", Begin(1) + Begin(1), "bad"},
      {"the body before the parameters end", Begin(1) + Record(5, 1, ""), "bad"},
      {"parameters after their end", Begin(1) + Record(4, 1, "") + Record(4, 1, Pair("A", "b")),
       "bad"},
      {"the parameters end amid a pair",
       Begin(1) + Record(4, 1, Pair("REQUEST_METHOD", "GET").substr(0, 5)) + Record(4, 1, ""),
       "bad"},
      {"an unknown type for a request", Begin(1) + Record(12, 1, ""), "bad"},
      {"an answer's type sent to it", Begin(1) + Record(6, 1, "x"), "bad"},
      {"a query for a request", Record(9, 1, ""), "bad"},
      {"a query amid parameters", Begin(1) + Record(9, 0, ""), "bad"},
      {"a cut record", get.substr(0, get.size() - 3), ""},
      {"the image, by its script name", RequestWith(1, Pair("SCRIPT_NAME", "/hit-counter.svg")),
       "request 1 image;"},
      {"the image, at the end of a longer path",
       RequestWith(1, Pair("SCRIPT_NAME", long_value + "/hit-counter.svg")), "request 1 image;"},
      {"the image's HEAD", fcgi_stream::GetImage(2, "HEAD"), "request 2 head image;"},
      {"a path that ends otherwise", RequestWith(1, Pair("SCRIPT_NAME", "/hit-counter.svg/x")),
       "request 1;"},
      {"a path shorter than the image's", RequestWith(1, Pair("SCRIPT_NAME", ".svg")),
       "request 1;"},
      {"the image's name without its slash",
       RequestWith(1, Pair("SCRIPT_NAME", "my-hit-counter.svg")), "request 1;"},
      {"the document's address decides over the script name",
       RequestWith(1, Pair("DOCUMENT_URI", "/page") + Pair("SCRIPT_NAME", "/hit-counter.svg")),
       "request 1;"},
      {"the document's address, the image's",
       RequestWith(1, Pair("SCRIPT_NAME", "/count") + Pair("DOCUMENT_URI", "/a/hit-counter.svg")),
       "request 1 image;"},
      {"an empty document address decides too",
       RequestWith(1, Pair("DOCUMENT_URI", "") + Pair("SCRIPT_NAME", "/hit-counter.svg")),
       "request 1;"},
      {"a path split between records",
       Begin(1) +
           Record(4, 1, Pair("SCRIPT_NAME", long_value + "/hit-counter.svg").substr(0, 310)) +
           Record(4, 1, Pair("SCRIPT_NAME", long_value + "/hit-counter.svg").substr(310)) +
           Record(4, 1, "") + Record(5, 1, ""),
       "request 1 image;"},
      {"an image request, then a fragment request on the same connection",
       fcgi_stream::GetImage(1, "GET", true) + Get(2, "GET", true),
       "request 1 keep image;request 2 keep;"},
  };
  for (const Case& c : cases) {
    // A record header is 8 bytes: pieces of 1 and 3 split each one, 8 lines up with a header at
    // the start, and 13 cuts at shifting places.
    for (size_t piece : {size_t{0}, size_t{1}, size_t{3}, size_t{8}, size_t{13}}) {
      EXPECT_EQ(Events(c.stream, piece), c.events) << c.what << ", read " << piece << " at a time";
    }
  }
}

// A begin record's body is its eight bytes, whatever its header says: a
// header that says any other length is refused as it is read.
TEST(FcgiReader, RefusesABeginRecordOfAnyOtherLength) {
  // The counter is wider than the 16-bit length it stands for: a uint16_t would wrap from 0xffff
  // to 0 and the loop would not end.
  for (uint32_t length = 0; length <= 0xffff; ++length) {
    if (length == 8) continue;
    std::string header = Record(1, 1, "");
    // Bytes 4 and 5 of a header are the content length, high byte first: 0x0109 is stored as 1 and
    // 9. No body follows, so "bad" has to come from the header alone.
    header[4] = static_cast<char>(length >> 8);
    header[5] = static_cast<char>(length);
    ASSERT_EQ(Events(header), "bad") << "a length of " << length;
  }
}

// The bounds on what one request may make the reader take, each just met
// and just passed: records past a bound are refused at the header that goes
// past it, before their bytes (the stream is cut there, and still "bad").
TEST(FcgiReader, BoundsWhatOneRequestMayMakeItRead) {
  using fcgi::Reader;
  // Parameters of `bytes` in all (at least 139), a pair to a record of at
  // most 60000 bytes, as Apache and Caddy split them over records.
  auto params = [](uint32_t bytes) {
    std::string records;
    while (bytes > 0) {
      // A pair has 11 bytes besides its value: 1 for the name's length, 4 for the value's and 6
      // for "HTTP_X". The four-byte form starts at a value of 128, hence the least size of 139. A
      // full record is split off only if at least 139 bytes remain, so 60139 becomes 60000 and
      // 139, and the sum stays exact.
      const uint32_t size = bytes >= 60000 + 139 ? 60000 : bytes;
      records += Record(4, 1, Pair("HTTP_X", std::string(size - 11, 'v')));
      bytes -= size;
    }
    return records;
  };
  // A body of `bytes` in nginx's records of 32 KiB, and its end.
  auto body = [](uint32_t bytes, int id = 1) {
    std::string records;
    // The last record takes what is left: 40000 bytes go as 32768 and 7232. For 0 bytes the loop
    // makes nothing and only the empty end record remains.
    for (uint32_t sent = 0; sent < bytes; sent += 32768) {
      records += Record(5, id, std::string(bytes - sent < 32768 ? bytes - sent : 32768, 'b'));
    }
    return records + Record(5, id, "");
  };
  // Ends with the empty record that closes the parameters, unlike what params() returns, so the
  // cases that use params() add that record themselves.
  const std::string nginx_params =
      Record(4, 1, Pair("REQUEST_METHOD", "GET") + Pair("HTTP_COOKIE", std::string(400, 'c'))) +
      Record(4, 1, "");
  const std::string empty_body = Record(5, 1, "");
  std::string aborts;
  for (uint32_t i = 0; i < Reader::kMaxAborts; ++i) aborts += Begin(1, 1, true) + Record(2, 1, "");
  std::string aborted;
  for (uint32_t i = 0; i < Reader::kMaxAborts; ++i) aborted += "aborted 1;";
  struct Case {
    const char* what;
    std::string stream;
    std::string events;
  };
  // A few cases show what starts a count again. Two full bodies pass on one connection, as the
  // body's bound is for each request. Aborts up to the bound pass twice because a request is
  // completed in between. A query of the values does not start the stream's count again: the two
  // halves around it still end in "bad".
  const Case cases[] = {
      {"parameters up to their bound",
       Begin(1) + params(Reader::kMaxParamBytes) + Record(4, 1, "") + empty_body, "request 1;"},
      {"parameters past their bound", Begin(1) + params(Reader::kMaxParamBytes + 1), "bad"},
      {"a body up to its bound", Begin(1) + nginx_params + body(Reader::kMaxBodyBytes),
       "request 1;"},
      {"a body past its bound", Begin(1) + nginx_params + body(Reader::kMaxBodyBytes + 1), "bad"},
      {"the largest parameters and body together",
       Begin(1) + params(Reader::kMaxParamBytes) + Record(4, 1, "") + body(Reader::kMaxBodyBytes),
       "request 1;"},
      {"a body of 1 MiB on each of two requests",
       Begin(1, 1, true) + nginx_params + body(Reader::kMaxBodyBytes) + Begin(1, 1, true) +
           nginx_params + body(Reader::kMaxBodyBytes),
       "request 1 keep;request 1 keep;"},
      {"records of another request past the stream's bound",
       Begin(1) + nginx_params + body(Reader::kMaxRequestBytes, 9), "bad"},
      {"records of no request past the stream's bound, with queries between",
       body(Reader::kMaxRequestBytes / 2, 9) + Record(9, 0, Pair("FCGI_MAX_CONNS", "")) +
           body(Reader::kMaxRequestBytes / 2, 9),
       "values 1;bad"},
      {"requests begun and aborted up to the bound, then a request",
       aborts + Get(1, "GET", true) + aborts + Get(1, "GET"),
       aborted + "request 1 keep;" + aborted + "request 1;"},
      {"one abort past the bound", aborts + Begin(1, 1, true) + Record(2, 1, ""), aborted + "bad"},
  };
  for (const Case& c : cases) {
    // Pieces of 7 bytes can't hold a whole 8-byte header, so each bound is also tested with its
    // header put together from several reads.
    for (size_t piece : {size_t{0}, size_t{7}, size_t{65536}}) {
      EXPECT_EQ(Events(c.stream, piece), c.events) << c.what << ", read " << piece << " at a time";
    }
  }
}

TEST(FcgiRecords, AnswersAreTheRecordsThatTheServerReads) {
  unsigned char out[256];
  const std::string body = "Content-Type: text/html\r\n\r\n<IMG>";
  // The two bytes of the id 0x1234 differ, so writing them in the wrong order would show.
  size_t size = fcgi::AppendAnswer(0x1234, body.data(), body.size(), 1, out);
  std::vector<fcgi_stream::Parsed> records = fcgi_stream::Parse(std::string(out, out + size));
  // An ASSERT, since the lines below index the records and must not run if there are fewer.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].type, 6);
  EXPECT_EQ(records[0].id, 0x1234);
  EXPECT_EQ(records[0].body, body);
  EXPECT_EQ(records[1].type, 6);
  // The empty STDOUT record marks the end of the output and has to come before the end record.
  EXPECT_EQ(records[1].body, "");
  EXPECT_EQ(records[2].type, 3);
  // The status 1 passed above, in four bytes with the high one first, then protocol status 0
  // (request complete) and three reserved bytes.
  EXPECT_EQ(records[2].body, std::string("\0\0\0\1\0\0\0\0", 8));

  // An answer larger than a record holds: STDOUT records of at most 65535
  // bytes, in order.
  std::string large(3 * 65535 + 10, 'x');
  // Since 65535 leaves 15 when divided by 26, the four records start at different letters (a, p,
  // e, t), and records out of order would make the joined text differ.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
  // The room is the body plus what AnswerFraming gives and not a byte more, so the size check
  // below holds only if that figure is exact for this body.
  std::vector<unsigned char> room(large.size() + fcgi::AnswerFraming(large.size()));
  size = fcgi::AppendAnswer(7, large.data(), large.size(), 0, room.data());
  EXPECT_EQ(size, room.size());
  records = fcgi_stream::Parse(std::string(room.begin(), room.begin() + static_cast<long>(size)));
  // Three full records, one with the last 10 bytes, the empty one and the end record.
  ASSERT_EQ(records.size(), 6u);
  std::string joined;
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(records[i].type, 6);
    EXPECT_LE(records[i].body.size(), 65535u);
    joined += records[i].body;
  }
  EXPECT_EQ(joined, large);
  EXPECT_EQ(records[4].body, "");
  EXPECT_EQ(records[5].type, 3);

  // One number, 4032, is the answer to both the connections and the requests asked for.
  // FCGI_MPXS_CONNS is "0", in line with the reader's refusal of a second request on a busy
  // connection.
  size = fcgi::AppendValues(fcgi::kMaxConns | fcgi::kMaxReqs | fcgi::kMpxsConns, 4032, out);
  records = fcgi_stream::Parse(std::string(out, out + size));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].type, 10);
  // Id 0 marks a management record, one that belongs to no request.
  EXPECT_EQ(records[0].id, 0);
  EXPECT_EQ(records[0].body, Pair("FCGI_MAX_CONNS", "4032") + Pair("FCGI_MAX_REQS", "4032") +
                                 Pair("FCGI_MPXS_CONNS", "0"));

  size = fcgi::AppendUnknownType(42, out);
  records = fcgi_stream::Parse(std::string(out, out + size));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].type, 11);
  // The body starts with the type that was not known, 42 or 0x2a, and is filled up with seven zero
  // bytes.
  EXPECT_EQ(records[0].body, std::string("\x2a\0\0\0\0\0\0\0", 8));
}

}  // namespace
