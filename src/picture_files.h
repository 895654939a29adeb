// The digit pictures of the SVG image, read from the picture directory that
// the build fixes (HIT_COUNTER_PICTURES_DIRECTORY): the file "<byte>.Gif"
// for each byte of the counter text that is a URL-safe character, as the
// fragment names them. And the image hit: the count, then its picture.
#ifndef HIT_COUNTER_PICTURE_FILES_H_
#define HIT_COUNTER_PICTURE_FILES_H_

#include <stddef.h>
#include <stdint.h>

#include "counter_file.h"
#include "hit_run.h"
#include "platform.h"
#include "svg_image.h"

namespace svg {

// One picture file as it was last read: its bytes and their size, and the
// identity of the file they came from, so that a later look can tell
// whether the name now leads elsewhere (a switch of style) or the file
// changed. Room for it is all it needs: Pictures sets it up when it takes
// it (so that a table of them in static storage costs a run's start
// nothing, and one in new memory touches none of it until used).
struct PictureFile {
  enum class State : uint8_t { kUnread, kMissing, kRead };
  State state;
  // The round in which it was last made sure of.
  uint32_t round;
  platform::FileIdentity identity;
  size_t size;
  uint32_t width;
  uint32_t height;
  unsigned char bytes[kMaxPictureBytes];
};

// How many pictures one text may need: a picture for each of its bytes,
// and the "0" picture for the placeholder's size.
inline constexpr size_t kPicturesOfOneText = kMaxCells + 1;
// How many bytes may name a picture (letters, digits, "-", ".", "_", "~"):
// room for them all is room for every text.
inline constexpr size_t kPicturesOfEveryText = 26 + 26 + 10 + 4;

// The pictures that hits draw, kept in `files` (room for `count` of them,
// the caller's) from one use to the next. A picture is read at its first
// use; after NewRound, its next use looks again at the file its name leads
// to (IdentifyFile: one stat, links followed) and reads it again where that
// is another file or a changed one.
class Pictures {
 public:
  Pictures(const platform::PathChar* directory, PictureFile* files, size_t count);

  void NewRound() { ++round_; }

  // Finds the pictures that the `size` bytes of `text` show (at most
  // kMaxCells): `row[i]` is byte i's, with no bytes where it has none (not
  // a URL-safe character, or no file by that name); `*placeholder` the "0"
  // picture, where one of them has none. A picture that cannot be read (any
  // failure but "no such file": no access, an I/O error, not a regular
  // file, larger than kMaxPictureBytes, no GIF) fails it, the status naming
  // the file: a path that is good until the next call. So does a missing
  // picture whose folder is not there, or is no folder (the status names
  // the folder).
  platform::Status Find(const char* text, size_t size, Picture* row, Picture* placeholder);

 private:
  // The picture named by `byte`, made sure of in this round; none (no
  // bytes) where the byte names no picture or no file has its name.
  platform::Status Current(unsigned char byte, Picture* picture);
  platform::Status Read(PictureFile* file);
  // Whether the pictures' folder is one: ok, or the failure naming it.
  platform::Status FolderIsThere() const;
  // Sets path_ to the picture file of `byte`.
  void NamePath(unsigned char byte);

  const platform::PathChar* directory_;
  size_t directory_length_ = 0;
  PictureFile* files_;
  size_t count_;
  size_t used_ = 0;
  uint32_t round_ = 1;
  // Each byte's entry in `files_`, or kNoFile.
  static constexpr uint8_t kNoFile = 0xff;
  uint8_t index_[256];
  platform::PathChar path_[platform::kMaxPath];
  size_t path_length_ = 0;
};

// Appends to `out` the picture of a hit that counting came to `result`,
// `text` being the counter text it shows: for a failed count, the failure
// picture with the message that the fragment shows (hit::MessageOf);
// otherwise the row of its pictures, or the failure picture with
// kPictureFailed where one could not be read. Returns the status of the
// pictures: where it failed, PictureFailureLine says why.
platform::Status AppendImageHit(const counter::CounterResult& result, const char* text,
                                Pictures* pictures, Buffer* out);

// The line for the error log about a picture that could not be read:
// "PROGRAM: FILE: REASON" and a line end, as AppendFailureLine writes it.
void AppendPictureFailureLine(const char* program, const platform::Status& cause, hit::Output* log);

// Counts one hit on `counter_file` as RunHit does, and appends its picture
// (AppendImageHit) to `out`; a failure, of the count or of a picture, puts
// the line for the error log in `log`. Returns 0 when the count was stored
// and its picture drawn, 1 otherwise.
int RunImageHit(const platform::PathChar* counter_file, Pictures* pictures, const char* program,
                Buffer* out, hit::Output* log);

}  // namespace svg

#endif  // HIT_COUNTER_PICTURE_FILES_H_
