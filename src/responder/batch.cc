// Batches: the whole requests gathered in a round, counted in one
// CountHits (one locked section, one flush) and then answered, each only
// after the flush that covers its count has returned. A batch that finds
// the lock held waits for it in slices of kLockSliceMs, the loop reading
// between them the requests that came, which join it: no request waits for
// the lock longer than a per-hit run would, from when it came.
#include <stdio.h>
#include <string.h>

#include "counter_file.h"
#include "picture_files.h"
#include "responder/internal.h"

namespace responder {

// The longest a batch waits for the counter's lock before the loop reads
// again (and the batch tries again, with what came meanwhile): how much
// earlier than its bound a request may be told the lock is busy.
constexpr int64_t kLockSliceMs = 100;

// What a worker makes its answers in, made once at its start: an answer
// and its records, as large as an image's may be (untouched memory past
// what answers have used), and, from the first image request on, the
// pictures that images show.
struct AnswerRoom {
  char body[svg::kMaxAnswerBytes];
  unsigned char records[kMaxRecordsBytes];
};
struct PictureCache {
  explicit PictureCache(const platform::PathChar* directory)
      : pictures(directory, files, svg::kPicturesOfEveryText) {}
  svg::PictureFile files[svg::kPicturesOfEveryText];
  svg::Pictures pictures;
};

// At most this many failing batches' lines in each window of
// kRefusalLogMs; the rest are counted, and said in one line.
constexpr uint32_t kFailureLinesPerWindow = 5;

// The lines of failing batches, at most kFailureLinesPerWindow in each
// window of kRefusalLogMs. The log is root's (the journal, or the file the
// init script's supervisor writes), and a client may make every batch fail
// quickly (the web server's account owns the counter file, and may take
// away the group's access to it): without a bound, it could fill the log's
// disk. The lines held back are counted, and said once their window is
// over, with the last of them.
class FailureLog {
 public:
  explicit FailureLog(const char* program) : program_(program) {}
  // Writes `line` (one whole line), or holds it back past the window's share.
  void Say(const hit::Output& line, int64_t now);
  // Says what was held back, once its window is over (or at once, with
  // `now` past every window: at the end).
  void SayHeld(int64_t now);

 private:
  const char* program_;
  int64_t window_end_ms_ = 0;
  uint32_t said_ = 0;
  uint32_t held_ = 0;
  hit::Output last_held_;
};

struct Answering {
  explicit Answering(const char* program) : failures(program) {}
  std::unique_ptr<AnswerRoom> room;
  std::unique_ptr<PictureCache> cache;
  FailureLog failures;
};

void FailureLog::Say(const hit::Output& line, int64_t now) {
  SayHeld(now);
  if (now >= window_end_ms_) {
    window_end_ms_ = now + kRefusalLogMs;
    said_ = 0;
  }
  if (said_ < kFailureLinesPerWindow) {
    ++said_;
    platform::WriteStderr(line.data(), line.size());
    return;
  }
  ++held_;
  last_held_ = line;
}

void FailureLog::SayHeld(int64_t now) {
  if (held_ == 0 || now < window_end_ms_) return;
  char say[hit::Output::kCapacity * 2];
  int size = snprintf(say, hit::Output::kCapacity,
                      "%s: held back the lines of %u more failing batch%s in %lld s; the last:\n",
                      program_, static_cast<unsigned>(held_), held_ == 1 ? "" : "es",
                      static_cast<long long>(kRefusalLogMs / 1000));
  if (size < 0) size = 0;
  memcpy(say + size, last_held_.data(), last_held_.size());
  platform::WriteStderr(say, static_cast<size_t>(size) + last_held_.size());
  held_ = 0;
}

namespace {

// One batch's count, as its answers read it. The paths are where the
// result's cause names its file: they live as long as the answers.
struct Count {
  counter::CounterPaths paths;
  counter::CounterResult result;
  counter::CounterText shown;
  uint32_t hits = 0;
  // The value that the first counted request shows.
  int32_t first = 0;
};

// A batch's count within `deadline_ms`: its worker's turn among its
// siblings first, then the file lock for what is left of the wait. A
// sibling that holds the turn all that while is itself waiting for a
// holder from elsewhere: the file lock is then tried once, and its answer
// is the batch's, as it would have been with no turns at all.
void CountInTurn(const Settings& settings, Siblings* siblings, int64_t deadline_ms, Count* count) {
  siblings->Take(deadline_ms);
  const int64_t now = NowMs();
  const int64_t wait = deadline_ms > now ? deadline_ms - now : 0;
  count->result =
      counter::CountHits(settings.counter_file, &count->paths, count->hits, &count->shown,
                         static_cast<uint32_t>(wait), {&Siblings::LetGo, siblings});
  siblings->Let();
}

// The pictures for a batch's image requests, looked at again for this
// batch: a picture is kept from batch to batch, and a batch that shows it
// first makes sure that its name still leads to the same file, unchanged
// (one stat of it, links followed: some microseconds for each picture
// that a batch with image requests shows, none for other batches), so
// that a switch of style is seen by the next batch.
svg::Pictures* PicturesForBatch(const Settings& settings, std::unique_ptr<PictureCache>* cache) {
  if (!*cache) cache->reset(new PictureCache(settings.pictures_directory));
  (*cache)->pictures.NewRound();
  return &(*cache)->pictures;
}

// Appends to `body` what request `c` gets beside its headers (`text` the
// value it shows); returns the status of its pictures.
platform::Status AppendShown(const Connection* c, const counter::CounterResult& result,
                             const char* text, svg::Pictures* pictures, svg::Buffer* body) {
  if (c->reader.image()) return svg::AppendImageHit(result, text, pictures, body);
  hit::Output fragment;
  hit::AppendHitFragment(result, text, &fragment);
  body->Append(fragment.data(), fragment.size());
  return {};
}

// The text that the k-th counted request of the batch shows: the first
// shows the file's own bytes, as a per-hit run would, the others the
// consecutive values after it.
void ShownText(const Count& count, uint32_t k, char (&text)[counter::CounterText::kWindow + 1]) {
  if (k == 0 || !count.result.ok()) {
    memcpy(text, count.shown.bytes, sizeof text);
  } else {
    text[counter::FormatCounterValue(counter::AdvanceCounterValue(count.first, k), text)] = '\0';
  }
}

// After a count that found the lock held: those whose bound is over by
// `waited_until` stay in `answering`, to be told the lock was busy, as a
// per-hit run would be; the others go back to `gathered`, first in the next
// batch, in order.
void KeepWaiting(int64_t waited_until, std::vector<Connection*>* answering,
                 std::vector<Connection*>* gathered) {
  size_t over = 0;
  for (Connection* c : *answering) {
    if (c->lock_deadline_ms <= waited_until) {
      (*answering)[over++] = c;
    } else {
      gathered->push_back(c);
    }
  }
  answering->resize(over);
}

// What a batch's answers are made with: the room, and the pictures,
// looked at again for this batch once its first image needs them.
struct Making {
  const Settings& settings;
  AnswerRoom* room;
  std::unique_ptr<PictureCache>* cache;
  svg::Pictures* pictures = nullptr;
  // The line for the batch's first picture that failed.
  hit::Output picture_failure;
};

// Appends to `body` the answer of `c`, the `*k`-th counted of its batch
// (`*k` moved on past a counted one); returns the status of its pictures.
platform::Status AppendBody(const Connection* c, const Count& count, uint32_t* k, Making* making,
                            svg::Buffer* body) {
  const char* fixed = making->settings.fixed_fragment;
  const bool image = c->reader.image() && fixed == nullptr;
  if (image) {
    body->Append(svg::kImageHeaders);
  } else {
    body->Append(hit::kCgiHeaders);
  }
  if (c->reader.head()) return {};
  if (fixed != nullptr) {
    body->Append(fixed, strlen(fixed));
    return {};
  }
  char text[counter::CounterText::kWindow + 1];
  ShownText(count, (*k)++, text);
  if (image && making->pictures == nullptr) {
    making->pictures = PicturesForBatch(making->settings, making->cache);
  }
  const platform::Status drawn = AppendShown(c, count.result, text, making->pictures, body);
  // Once for the batch; the path it names is good until the next look.
  if (!drawn.ok() && making->picture_failure.size() == 0) {
    svg::AppendPictureFailureLine(making->settings.program, drawn, &making->picture_failure);
  }
  return drawn;
}

// Answers `c` from `count`: its answer's records sent, or queued where the
// socket did not take them all; then it is to be read on, or closed.
void AnswerOne(Connection* c, const Count& count, uint32_t* k, Making* making) {
  AnswerRoom* room = making->room;
  svg::Buffer body(room->body, sizeof room->body);
  const platform::Status drawn = AppendBody(c, count, k, making, &body);
  const uint32_t status = count.result.ok() && drawn.ok() ? 0 : 1;
  const size_t size =
      fcgi::AppendAnswer(c->reader.request_id(), body.data(), body.size(), status, room->records);
  const bool sent = SendAnswer(c, room->records, size);
  c->stage = sent && c->stage == Stage::kInBatch ? Stage::kAnswered : Stage::kClosing;
}

// Answers every request of `batch`: the k-th counted request shows the
// k-th consecutive value, as a fragment or as the image, HEAD requests
// nothing. A failure is logged once: of the count, or of a picture.
void AnswerAll(const std::vector<Connection*>& batch, Count* count, const Settings& settings,
               Answering* answering) {
  FailureLog* failures = &answering->failures;
  count->first =
      count->result.ok() && count->hits > 0 ? counter::ParseCounterValue(count->shown.bytes) : 0;
  Making making{settings, answering->room.get(), &answering->cache, nullptr, {}};
  uint32_t k = 0;
  for (Connection* c : batch) AnswerOne(c, *count, &k, &making);
  if (!count->result.ok()) {
    // Once for the batch: the cause is the same for all its requests.
    hit::Output log;
    hit::AppendFailureLine(settings.program, count->result, &log);
    failures->Say(log, NowMs());
  } else if (making.picture_failure.size() > 0) {
    failures->Say(making.picture_failure, NowMs());
  }
}

}  // namespace

Batch::Batch(const Settings& settings)
    : settings_(settings),
      answering_(new Answering(settings.program)),
      siblings_(settings.siblings) {}

Batch::~Batch() = default;

void Batch::SayHeld(int64_t now) { answering_->failures.SayHeld(now); }

void Batch::Start() {
  answering_->room.reset(new AnswerRoom);
  gathered_.reserve(1024);
}

// No request of the batch waits for the lock past its own bound (a
// request that has waited it out already gets one try), and the wait
// comes back to the loop every slice meanwhile: requests that come are
// then read, and their bound runs from when they came, not from when the
// wait was over; a stop is seen. A batch that finds the lock held for the
// whole of a slice that ends before its earliest bound is counted again
// with those requests.
void Batch::CountAndAnswer(int64_t start_ms, std::vector<Connection*>* answered) {
  answered->clear();
  answered->swap(gathered_);
  Count count;
  int64_t earliest = kNever;
  for (Connection* c : *answered) {
    count.hits += c->reader.head() ? 0u : 1u;
    if (c->lock_deadline_ms < earliest) earliest = c->lock_deadline_ms;
  }
  if (count.hits > 0 && settings_.fixed_fragment != nullptr) {
    if (settings_.stand_in_count != nullptr) settings_.stand_in_count();
  } else if (count.hits > 0) {
    const int64_t left = earliest > start_ms ? earliest - start_ms : 0;
    const int64_t wait = left < kLockSliceMs ? left : kLockSliceMs;
    CountInTurn(settings_, &siblings_, start_ms + wait, &count);
    if (count.result.error == counter::CounterError::kOpen &&
        count.result.cause.code == platform::Code::kBusy) {
      const int64_t now = NowMs();
      KeepWaiting(now > start_ms + wait ? now : start_ms + wait, answered, &gathered_);
    }
  }
  if (!answered->empty()) AnswerAll(*answered, &count, settings_, answering_.get());
}

}  // namespace responder
