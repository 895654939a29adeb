/*
 * Counts a hit and answers it with a row of pictures, one per byte of the counter text.
 * RunImageHit counts first, then AppendImageHit has Pictures::Find fetch a picture for each byte,
 * before anything is drawn. Find goes through Current, which keeps one entry per byte in the
 * caller's table and reads a file only when its entry is new or out of date. NamePath, Read and
 * the statuses they return share the one buffer path_, so a failure must be turned into its log
 * line before the next lookup overwrites the name.
 */
#include "picture_files.h"

#include <string.h>

#include "trust.h"

namespace svg {
namespace {

// Accepts the same bytes as IsUnreserved in hit_run.cc, so image and fragment look for the same
// names. A separator is not among them, so a byte of the counter file cannot add a step to the
// path.
bool NamesPicture(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

#if defined(_WIN32)
constexpr platform::PathChar kSeparator = L'\\';
#else
constexpr platform::PathChar kSeparator = '/';
#endif
constexpr char kSuffix[] = ".Gif";

}  // namespace

Pictures::Pictures(const platform::PathChar* directory, PictureFile* files, size_t count)
    : directory_(directory), files_(files), count_(count) {
  while (directory_[directory_length_] != 0) ++directory_length_;
  // Filling by bytes works because each entry is a single uint8_t.
  memset(index_, kNoFile, sizeof index_);
}

void Pictures::NamePath(unsigned char byte) {
  // The directory, its separator, the byte and ".Gif" (a directory too long
  // for that is cut short: no such file).
  size_t length = directory_length_ < platform::kMaxPath - 8 ? directory_length_ : 0;
  // The 8 held back cover the 7 characters added below: separator, byte, four of suffix and the
  // ending zero. With directory "/p" and byte '7' the result is "/p/7.Gif", length 8.
  memcpy(path_, directory_, length * sizeof(platform::PathChar));
  path_[length++] = kSeparator;
  path_[length++] = static_cast<platform::PathChar>(byte);
  for (const char* c = kSuffix; *c != '\0'; ++c)
    path_[length++] = static_cast<platform::PathChar>(*c);
  path_[length] = 0;
  path_length_ = length;
}

platform::Status Pictures::FolderIsThere() const { return platform::CheckFolder(directory_); }

// Works on the file that path_ names, so NamePath must have run for this entry's byte.
platform::Status Pictures::Read(PictureFile* file) {
  size_t got = 0;
  platform::Status status =
      platform::ReadWholeFile(path_, file->bytes, kMaxPictureBytes, &got, &file->identity);
  // The buffer may already hold other bytes, so the entry counts as unread until all checks pass;
  // after a failure the next use reads again.
  file->state = PictureFile::State::kUnread;
  if (status.code == platform::Code::kNotFound) {
    // A picture that is not there is the placeholder; a folder that is not
    // there (or is no folder) is a set-up gone wrong, which the administrator
    // must hear of, not a row of empty places that no one can see.
    const platform::Status folder = FolderIsThere();
    if (!folder.ok()) return folder;
    file->state = PictureFile::State::kMissing;
    return {};
  }
  if (!status.ok()) return status;
  Picture picture;
  if (!ReadGifSize(file->bytes, got, &picture)) {
    return {platform::Code::kNotPicture, 0, path_, path_length_};
  }
  file->size = picture.size;
  file->width = picture.width;
  file->height = picture.height;
  file->state = PictureFile::State::kRead;
  return {};
}

platform::Status Pictures::Current(unsigned char byte, Picture* picture) {
  *picture = Picture{};
  if (!NamesPicture(byte)) return {};
  if (index_[byte] == kNoFile) {
    // Not expected: the room that callers give fits what they ask for.
    if (used_ == count_) return {platform::Code::kFailed, 0, nullptr, 0};
    // At most 66 different bytes pass NamesPicture, so the index stays well below kNoFile (255).
    index_[byte] = static_cast<uint8_t>(used_);
    files_[used_].state = PictureFile::State::kUnread;
    files_[used_].round = 0;  // rounds start at 1
    ++used_;
  }
  PictureFile* file = &files_[index_[byte]];
  // A byte that repeats is checked once per round: "1001" looks at two files, not four.
  if (file->round != round_) {
    NamePath(byte);
    bool current = false;
    if (file->state != PictureFile::State::kUnread) {
      platform::FileIdentity now = {};
      const platform::Status look = platform::IdentifyFile(path_, &now);
      // A missing picture stays current while its name is still not found, a read one while its
      // identity is unchanged. Any other outcome, an error included, goes on to Read, which
      // reports what is wrong.
      current = file->state == PictureFile::State::kMissing ? look.code == platform::Code::kNotFound
                                                            : look.ok() && now == file->identity;
    }
    if (!current) {
      platform::Status status = Read(file);
      if (!status.ok()) return status;
    }
    // Reached only on success, so a failed picture is tried again at its next use, even in the
    // same round.
    file->round = round_;
  }
  // The result points into the entry's own bytes, so it holds only until that entry is read again.
  if (file->state == PictureFile::State::kRead) {
    *picture = {file->bytes, file->size, file->width, file->height};
  }
  return {};
}

platform::Status Pictures::Find(const char* text, size_t size, Picture* row, Picture* placeholder) {
  // Keeps the writes to `row` within the kMaxCells entries it has.
  if (size > kMaxCells) size = kMaxCells;
  bool gap = false;
  for (size_t i = 0; i < size; ++i) {
    platform::Status status = Current(static_cast<unsigned char>(text[i]), &row[i]);
    if (!status.ok()) return status;
    gap = gap || row[i].bytes == nullptr;
  }
  *placeholder = Picture{};
  // For "1-2" with no "-.Gif", row[1] is empty and the "0" picture is fetched too. If that is
  // missing as well, the placeholder stays empty and the status is still ok.
  return gap ? Current('0', placeholder) : platform::Status{};
}

platform::Status AppendImageHit(const counter::CounterResult& result, const char* text,
                                Pictures* pictures, Buffer* out) {
  if (!result.ok()) {
    const char* message = hit::MessageOf(result.error);
    AppendFailureImage(message, strlen(message), out);
    // The pictures did not fail here; the caller logs the count's failure from `result`.
    return {};
  }
  Picture row[kMaxCells];
  Picture placeholder;
  const size_t size = strlen(text);
  const platform::Status status = pictures->Find(text, size, row, &placeholder);
  if (!status.ok()) {
    AppendFailureImage(kPictureFailed, sizeof kPictureFailed - 1, out);
    return status;
  }
  AppendImage(text, size, row, placeholder, out);
  return {};
}

void AppendPictureFailureLine(const char* program, const platform::Status& cause,
                              hit::Output* log) {
  log->Append(program, strlen(program));
  log->Append(": ");
  char reason[hit::Output::kCapacity];
  // With an empty log and "hit-counter-cgi: " (17 bytes), 1006 bytes remain. AppendLogText never
  // lengthens its text, so the line end still fits.
  const size_t room = hit::Output::kCapacity - log->size() - 1;  // and the line end
  hit::AppendLogText(reason, trust::DescribeFailure(cause, reason, room), log);
  log->Append("\n");
}

int RunImageHit(const platform::PathChar* counter_file, Pictures* pictures, const char* program,
                Buffer* out, hit::Output* log) {
  counter::CounterPaths paths;
  counter::CounterText shown;
  const counter::CounterResult result = counter::CountHit(counter_file, &paths, &shown);
  const platform::Status drawn = AppendImageHit(result, shown.bytes, pictures, out);
  if (!result.ok()) {
    // The line names files in `paths`, so it is made while they are still here.
    hit::AppendFailureLine(program, result, log);
    return 1;
  }
  // The count is already stored at this point, so status 1 here does not mean that the hit was
  // lost.
  if (!drawn.ok()) {
    AppendPictureFailureLine(program, drawn, log);
    return 1;
  }
  return 0;
}

}  // namespace svg
