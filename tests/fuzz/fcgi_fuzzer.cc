// libFuzzer target: any bytes as what a client sends the FastCGI responder.
// The first byte picks how the stream is cut into reads; the events that
// the record reader finds must be the same whichever the cut, it must never
// take more than it is given nor stop taking while it has no event to
// report, and it must never read past the bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fcgi_records.h"

namespace {

std::string Events(const uint8_t* data, size_t size, size_t piece) {
  fcgi::Reader reader;
  std::string said;
  size_t at = 0;
  while (at < size) {
    size_t take = piece == 0 || piece > size - at ? size - at : piece;
    size_t done = 0;
    while (done < take) {
      fcgi::Event event;
      size_t used = reader.Read(data + at + done, take - done, &event);
      if (used > take - done) abort();
      done += used;
      said += static_cast<char>('0' + static_cast<int>(event));
      if (event == fcgi::Event::kBad) return said;
      if (event == fcgi::Event::kRequest) {
        said += std::to_string(reader.request_id()) + (reader.head() ? "h" : "") +
                (reader.keep_connection() ? "k" : "");
        reader.Answered();
      }
      if (event == fcgi::Event::kValues) {
        said += std::to_string(reader.values_asked());
        reader.Answered();
      }
      if (event == fcgi::Event::kNone) {
        if (done != take) abort();  // nothing to report, yet bytes left untaken
        said.pop_back();
      }
    }
    at += take;
  }
  return said;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] % 17;
  const std::string whole = Events(data + 1, size - 1, 0);
  if (Events(data + 1, size - 1, piece == 0 ? 1 : piece) != whole) abort();
  return 0;
}
