// POSIX implementation of trust.h: the walk to the counter's directory, the
// rules about shared directories and links on the way, and the account that
// a run by root takes on. Every step is opened relative to the one before it
// and judged through its own descriptor, so that what is judged is what the
// run goes on from.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "decimal.h"
#include "trust.h"

namespace trust {
namespace {

using platform::Code;
using platform::Directory;
using platform::kMaxPath;
using platform::Status;

// As the kernel does, give up after 40 links.
constexpr int kMostLinks = 40;

// A step is held without being opened for reading: a directory on the way
// may let the run search it and nothing else, and a link is held as itself.
#if defined(O_PATH)
constexpr int kStepFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int kStepFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;  // no links on the way
#endif

Status Failed(int error, const char* path, size_t length) {
  return platform::Failure(static_cast<uint32_t>(error), path, length);
}

Status Untrusted(const char* path, size_t length) { return {Code::kUntrusted, 0, path, length}; }

// What one resolution of the counter file's path carries from walk to walk:
// the links it has followed, and the account the run acts as, which a run
// by root changes where it takes on another (TakeOn).
struct Resolution {
  int links = 0;
  platform::Account account;
};

// Whether the account named `name` is root or `owner`.
bool IsRootOrOwner(const char* name, uint32_t owner) {
  const struct passwd* account = getpwnam(name);
  return account != nullptr && (account->pw_uid == 0 || account->pw_uid == owner);
}

// What lets accounts other than root and a directory's owner change its
// names: `shared` with what does it, or not shared.
struct Sharing {
  bool shared = false;
  platform::SharedBy by = platform::SharedBy::kUnsaid;
  uint32_t account = platform::kNoAccount;
};
constexpr Sharing kNotShared{};

Sharing SharedThrough(platform::SharedBy by, uint32_t account = platform::kNoAccount) {
  return {true, by, account};
}

// The account named `name`, or kNoAccount where there is none.
uint32_t AccountNamed(const char* name) {
  const struct passwd* account = getpwnam(name);
  return account == nullptr ? platform::kNoAccount : account->pw_uid;
}

// The shadow group file as a run last read it, and whether it could.
struct ShadowFile {
  enum class State {
    kAbsent,      // no such file: nothing to go by
    kUnreadable,  // the run may not read it (any account's but root's), as the
                  // group's own members cannot either: gone without
    kUntold,      // it could not be read for any other reason, or is too long
    kRead,
  };
  State state = State::kAbsent;
  size_t size = 0;
  char text[65536];
};
ShadowFile shadow_file;
// Whether `shadow_file` holds what a run by root read before it took on
// another account, which every later judgment of its walk goes by: as that
// account, it could read the file no more.
bool shadow_held = false;

// The last group judged in this walk, and for which owner: the steps of one
// tree (a user's home and everything under it) are most often in one group,
// whose files need reading once. Forgotten at the end of the walk, with the
// shadow group file.
struct JudgedGroup {
  bool known = false;
  uint32_t group = 0;
  uint32_t owner = 0;
  Sharing sharing;
};
JudgedGroup last_judged;

void ReadShadowFile() {
  ShadowFile& file = shadow_file;
  int fd = open("/etc/gshadow", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Root's run is one that reads the file; one that may not (root without
    // the capabilities that pass over a file's mode, as a hardened service
    // may be) cannot tell who is in a group.
    const bool goes_without = errno == EACCES && !platform::CurrentAccount().is_root();
    file.state = errno == ENOENT ? ShadowFile::State::kAbsent
                 : goes_without  ? ShadowFile::State::kUnreadable
                                 : ShadowFile::State::kUntold;
    return;
  }
  ssize_t size = read(fd, file.text, sizeof file.text);
  close(fd);
  const bool whole = size >= 0 && static_cast<size_t>(size) < sizeof file.text;
  file.state = whole ? ShadowFile::State::kRead : ShadowFile::State::kUntold;
  file.size = whole ? static_cast<size_t>(size) : 0;
}

// Keeps the shadow group file as a run by root reads it just before it
// takes on another account, for the rest of the walk; a run that takes on
// no one reads it when it judges a group, as any other run does.
void HoldShadowFile() {
  if (shadow_held) return;
  ReadShadowFile();
  shadow_held = true;
}

// Lets go of what HoldShadowFile kept, at the end of a walk: the next walk
// (a responder's next batch) reads the file as it is then.
class ShadowFileForWalk {
 public:
  ShadowFileForWalk() = default;
  ~ShadowFileForWalk() {
    shadow_held = false;
    last_judged.known = false;
  }
  ShadowFileForWalk(const ShadowFileForWalk&) = delete;
  ShadowFileForWalk& operator=(const ShadowFileForWalk&) = delete;
};

// The shadow group file's word on the group that goes by `names` (zero-ended,
// `named` bytes in all): its members and administrators, and a password that
// lets in whoever knows it. Where the file could not be told, neither can
// the group.
Sharing ShadowLetsIn(const char* names, size_t named, uint32_t owner) {
  if (!shadow_held) ReadShadowFile();
  switch (shadow_file.state) {
    case ShadowFile::State::kAbsent:
    case ShadowFile::State::kUnreadable:
      return kNotShared;
    case ShadowFile::State::kUntold:
      return SharedThrough(platform::SharedBy::kGroupUntold);
    case ShadowFile::State::kRead:
      break;
  }
  char who[kMaxAccountName];
  if (!ShadowEntriesLetOthersIn(shadow_file.text, shadow_file.size, names, named, owner,
                                IsRootOrOwner, who)) {
    return kNotShared;
  }
  if (who[0] == '\0') return SharedThrough(platform::SharedBy::kShadowPassword);
  return SharedThrough(platform::SharedBy::kShadowMember, AccountNamed(who));
}

// The first account other than root and `owner` whose own group `group` is.
uint32_t OtherAccountOfGroup(uint32_t group, uint32_t owner) {
  uint32_t other = platform::kNoAccount;
  setpwent();
  while (const struct passwd* account = getpwent()) {
    if (account->pw_gid == group && account->pw_uid != 0 && account->pw_uid != owner) {
      other = account->pw_uid;
      break;
    }
  }
  endpwent();
  return other;
}

// Whether `group` lets in any account but root and `owner`: the members
// listed under every name the group's number has (the system gives an
// account each entry's number it is listed in, so a second name, as
// `groupadd -o` makes, counts too), the accounts whose own group it is, and
// the shadow group file where the run may read it. A group that is not
// there, or a member that is no account, cannot be told: shared.
Sharing GroupLetsIn(uint32_t group, uint32_t owner) {
  // The names first, apart: looking accounts up may reuse the group
  // database's own buffer.
  char members[4096];
  size_t used = 0;
  char names[1024];  // the group's names, for its shadow entries
  size_t named = 0;
  bool found = false;
  bool fits = true;
  bool password = false;
  setgrent();
  while (const struct group* entry = getgrent()) {
    if (entry->gr_gid != group) continue;
    found = true;
    password = password || GroupPasswordIsSet(entry->gr_passwd);
    const size_t name_length = strlen(entry->gr_name) + 1;
    if (name_length > sizeof names - named) {
      fits = false;
      break;
    }
    memcpy(names + named, entry->gr_name, name_length);
    named += name_length;
    for (char* const* member = entry->gr_mem; *member != nullptr; ++member) {
      const size_t length = strlen(*member) + 1;
      if (length > sizeof members - used) {
        fits = false;
        break;
      }
      memcpy(members + used, *member, length);
      used += length;
    }
  }
  endgrent();
  if (!found || !fits) return SharedThrough(platform::SharedBy::kGroupUntold);
  // A password here lets in whoever knows it where the shadow group file
  // has no entry for the group (newgrp and sg then take it from here), and
  // one beside such an entry is taken as set too.
  if (password) return SharedThrough(platform::SharedBy::kGroupPassword);
  for (size_t at = 0; at < used; at += strlen(members + at) + 1) {
    const uint32_t member = AccountNamed(members + at);
    if (member == 0 || member == owner) continue;
    if (member == platform::kNoAccount) return SharedThrough(platform::SharedBy::kGroupUntold);
    return SharedThrough(platform::SharedBy::kGroupMember, member);
  }
  const Sharing shadow = ShadowLetsIn(names, named, owner);
  if (shadow.shared) return shadow;
  const uint32_t other = OtherAccountOfGroup(group, owner);
  if (other != platform::kNoAccount) return SharedThrough(platform::SharedBy::kGroupsOwn, other);
  return kNotShared;
}

Sharing GroupLetsInOnce(uint32_t group, uint32_t owner) {
  JudgedGroup& last = last_judged;
  if (!last.known || last.group != group || last.owner != owner) {
    last = {true, group, owner, GroupLetsIn(group, owner)};
  }
  return last.sharing;
}

bool GroupIsOwners(uint32_t group, uint32_t owner) { return !GroupLetsInOnce(group, owner).shared; }

// Reads the directory's access ACL into `acl`: its length, -1 where it has
// none (or its file system keeps none), -2 where that cannot be told.
ssize_t ReadAcl(int fd, unsigned char* acl, size_t size) {
  static constexpr char kName[] = "system.posix_acl_access";
#if defined(ENODATA)
  auto none = [](int error) { return error == ENODATA || error == ENOTSUP; };
#else
  auto none = [](int error) { return error == ENOATTR || error == ENOTSUP; };
#endif
  ssize_t n = fgetxattr(fd, kName, acl, size);
  if (n >= 0) return n;
  if (none(errno)) return -1;
  if (errno == EBADF) {
    // A held step (O_PATH), on a kernel that reads no attributes through
    // one: the same directory, by its descriptor's name.
    char by_descriptor[32];
    platform::DescriptorPath(fd, by_descriptor);
    n = getxattr(by_descriptor, kName, acl, size);
    if (n >= 0) return n;
    if (none(errno)) return -1;
  }
  return -2;
}

// Whether accounts other than root and the directory's owner may add,
// remove or rename names in the directory `fd`, `st` its facts, and what
// lets them. Without the group's right to write, no ACL entry but the
// owner's can grant it either: the group bits of a directory with an ACL are
// the ACL's mask, which caps every other entry.
Sharing Shared(int fd, const struct stat& st) {
  if ((st.st_mode & S_IWOTH) != 0) return SharedThrough(platform::SharedBy::kEveryone);
  if ((st.st_mode & S_IWGRP) == 0) return kNotShared;
  unsigned char acl[1024];
  const ssize_t n = ReadAcl(fd, acl, sizeof acl);
  if (n == -1) return GroupLetsInOnce(st.st_gid, st.st_uid);
  if (n == -2 ||
      AclLetsOthersWrite(acl, static_cast<size_t>(n), st.st_uid, st.st_gid, GroupIsOwners)) {
    return SharedThrough(platform::SharedBy::kAcl);
  }
  return kNotShared;
}

// Whether the account `name` (whose own group is `primary`) is in `group`.
bool InGroup(const char* name, gid_t primary, gid_t group) {
  if (group == primary) return true;
  gid_t groups[256];
  int count = sizeof groups / sizeof groups[0];
  if (getgrouplist(name, primary, groups, &count) < 0) return false;  // too many to tell
  for (int i = 0; i < count; ++i) {
    if (groups[i] == group) return true;
  }
  return false;
}

// A run by root becomes the account that owns `st`, with the step's group,
// which the account must have itself: a group that a directory inherited
// (set-group-ID) or that root left on it would give the run rights that
// the account's own runs never have. An account that cannot be looked up
// has groups that cannot be told, and is not taken on.
Status TakeOn(const struct stat& st, const char* path, size_t length, platform::Account* account) {
  const struct passwd* entry = getpwuid(st.st_uid);
  if (entry == nullptr || !InGroup(entry->pw_name, entry->pw_gid, st.st_gid)) {
    return Untrusted(path, length);
  }
  // The last moment the run may read the shadow group file, by which it
  // goes on judging the groups of the directories past this step.
  HoldShadowFile();
  Status status = platform::BecomeAccount(st.st_uid, st.st_gid, account);
  if (!status.ok()) return Failed(static_cast<int>(status.os_error), path, length);
  return {};
}

// Whether the run may go by `step` (a directory or a link), found in a
// directory owned by `directory_owner` that is `shared` or not: root goes on
// as the owner of another account's step; any other run goes by a step in a
// shared directory only where it is its own, root's or the directory
// owner's. `path` and `length` are what a refusal names.
Status GoBy(const struct stat& step, bool shared, uid_t directory_owner, const char* path,
            size_t length, platform::Account* account) {
  if (account->is_root() && step.st_uid != 0) return TakeOn(step, path, length, account);
  const uid_t owner = step.st_uid;
  if (shared && owner != account->user && owner != 0 && owner != directory_owner) {
    return Untrusted(path, length);
  }
  return {};
}

int OpenTop(bool absolute, int start) {
  if (absolute) return open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  return openat(start, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// The text of a directory path as a walk takes it, one name at a time. A
// link's target takes the place of the link and of every name before it;
// from then on the text is no longer the path's own.
class StepPath {
 public:
  // `steps` is the path to walk, which the walk rewrites; `path` and
  // `length` are what a failure names: the path being resolved and its
  // directory part.
  StepPath(const char* path, size_t length, char* steps)
      : path_(path),
        length_(length),
        steps_(steps),
        rest_(steps),
        as_written_(length > 0 && memcmp(steps, path, length) == 0) {}

  const char* path() const { return path_; }
  size_t length() const { return length_; }
  bool absolute() const { return steps_[0] == '/'; }
  // Whether the text is still the path's own, so that a refusal may name
  // the step refused (the directory to set right), not the whole way.
  bool as_written() const { return as_written_; }

  // Whether no name is left; passes over the slashes before the next one.
  bool AtEnd() {
    while (*rest_ == '/') ++rest_;
    return *rest_ == '\0';
  }
  // The next name, which starts at `name()` and ends at `NameEnd()` (a
  // slash, or the end); whether it is the last one.
  char* name() const { return rest_; }
  char* NameEnd() const {
    char* end = rest_;
    while (*end != '\0' && *end != '/') ++end;
    return end;
  }
  static bool LastEndsAt(const char* end) {
    while (*end == '/') ++end;
    return *end == '\0';
  }
  // Goes past the name that ends at `end`.
  void Pass(char* end) { rest_ = end; }
  // Puts the `size` bytes of `target` in place of the text up to `end`, and
  // goes on from its start; false (and nothing changed) where the whole
  // would not fit.
  bool Splice(const char* target, size_t size, const char* end) {
    const size_t tail = strlen(end);
    if (size + tail >= kMaxPath) return false;
    memmove(steps_ + size, end, tail + 1);
    memcpy(steps_, target, size);
    rest_ = steps_;
    as_written_ = false;
    return true;
  }

  // What a refusal of the step that ends at `point` names.
  size_t UpTo(const char* point) const {
    return as_written_ ? static_cast<size_t>(point - steps_) : length_;
  }
  // What a refusal of the directory reached names: the way up to it.
  size_t UpToReached() const { return rest_ - steps_ > 1 ? UpTo(rest_ - 1) : UpTo(rest_); }

 private:
  const char* path_;
  size_t length_;
  char* steps_;
  char* rest_;
  bool as_written_;
};

// The directory that a walk has reached, held open (or none: -1). Its facts
// and the rules' answer on who may change its names are asked once each.
struct Reached {
  int fd = -1;
  struct stat facts;
  bool known = false;     // whether `facts` holds the facts of `fd` already
  bool judged = false;    // whether `sharing` holds the rules' answer for `fd` already
  Sharing sharing;        // whether, and how, others may change the names in `fd`
  bool readable = false;  // whether `fd` is open for reading, as the held directory must be

  Reached() = default;
  ~Reached() {
    if (fd >= 0) close(fd);
  }
  Reached(const Reached&) = delete;
  Reached& operator=(const Reached&) = delete;

  // Stands in `next` from now on, of which nothing is known yet.
  void MoveTo(int next) {
    if (fd >= 0) close(fd);
    fd = next;
    known = false;
    judged = false;
    readable = false;
  }
};

// A name past the reached directory, held as itself (O_PATH) or, where it
// is the last, open for reading, with its facts.
struct Step {
  int fd = -1;
  struct stat facts;
  char* end = nullptr;    // where its name ends in the walk's text
  bool readable = false;  // whether `fd` is open for reading (the last name, a directory)

  Step() = default;
  ~Step() {
    if (fd >= 0) close(fd);
  }
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;
};

// What the walk does with a step that the rules let it go by.
enum class Way {
  kEnter,   // a directory: it is the one reached next
  kFollow,  // a link: its target is walked in its place
};

// Judges the directory reached, as the rules ask of every directory that a
// walk stands in: root takes on its owner where that is another account,
// before anything in it is looked at, and whether others may change its
// names is asked. Past a shared directory that is not sticky no name is
// taken: anyone may put anything there.
Status JudgeReached(Reached* here, StepPath* way, platform::Account* account) {
  if (!here->known && fstat(here->fd, &here->facts) != 0) {
    return Failed(errno, way->path(), way->length());
  }
  here->known = true;
  if (account->is_root() && here->facts.st_uid != 0) {
    Status status = TakeOn(here->facts, way->path(), way->length(), account);
    if (!status.ok()) return status;
  }
  if (!here->judged) here->sharing = Shared(here->fd, here->facts);
  here->judged = true;
  if (way->AtEnd() || !here->sharing.shared || (here->facts.st_mode & S_ISVTX) != 0) return {};
  Status status = Untrusted(way->path(), way->UpToReached());
  if (way->as_written()) {
    // The message names this directory: it can say what to change.
    status.shared_by = here->sharing.by;
    status.group = here->facts.st_gid;
    status.account = here->sharing.account;
  }
  return status;
}

// Opens the next name of `way` in the directory reached, into `*step`, with
// its facts. The last name is opened for reading at once where it is a
// directory this account may read, which saves opening it again; a link
// there, or a directory it may only search, is held as any other step. A
// name that is not there is kNotFound: nothing can be made past it.
Status OpenStep(const Reached& here, const StepPath& way, Step* step) {
  char* end = way.NameEnd();
  const bool last = StepPath::LastEndsAt(end);
  const char saved = *end;
  *end = '\0';
  if (last) {
    step->fd = openat(here.fd, way.name(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    step->readable = step->fd >= 0;
  }
  if (step->fd < 0 && (!last || errno == EACCES || errno == ELOOP || errno == ENOTDIR)) {
    step->fd = openat(here.fd, way.name(), kStepFlags);
  }
  *end = saved;
  if (step->fd < 0) return Failed(errno, way.path(), way.length());
  step->end = end;
  if (fstat(step->fd, &step->facts) != 0) return Failed(errno, way.path(), way.length());
  return {};
}

// Judges `step`, a name in the directory reached: the run goes by it as
// GoBy says, into it where it is a directory, along it where it is a link;
// anything else is no directory (ENOTDIR).
Status JudgeStep(const Reached& here, const Step& step, const StepPath& way,
                 platform::Account* account, Way* next) {
  Status status = GoBy(step.facts, here.sharing.shared, here.facts.st_uid, way.path(),
                       way.UpTo(step.end), account);
  if (!status.ok()) return status;
  if (S_ISDIR(step.facts.st_mode)) {
    *next = Way::kEnter;
    return {};
  }
  if (S_ISLNK(step.facts.st_mode)) {
    *next = Way::kFollow;
    return {};
  }
  return Failed(ENOTDIR, way.path(), way.length());
}

// Makes the directory `step` the one reached.
void Enter(Step* step, StepPath* way, Reached* here) {
  here->MoveTo(step->fd);
  step->fd = -1;
  here->facts = step->facts;
  here->known = true;
  here->readable = step->readable;
  way->Pass(step->end);
}

// Follows the link `step`: it is read where it is, and its target takes its
// place in `way`, walked from the directory that holds it, or from the top
// (then the one reached) when absolute. `links` counts the links of the
// whole resolution.
Status Follow(Step* step, int start, StepPath* way, Reached* here, int* links) {
  char target[kMaxPath];
  const ssize_t n = readlinkat(step->fd, "", target, sizeof target);
  const int error = errno;
  close(step->fd);
  step->fd = -1;
  if (n <= 0 || ++*links > kMostLinks || !way->Splice(target, static_cast<size_t>(n), step->end)) {
    return Failed(n < 0                 ? error
                  : *links > kMostLinks ? ELOOP
                                        : ENAMETOOLONG,
                  way->path(), way->length());
  }
  here->readable = false;
  if (target[0] != '/') return {};
  here->MoveTo(-1);  // one directory held at a time
  here->MoveTo(OpenTop(true, start));
  if (here->fd < 0) return Failed(errno, way->path(), way->length());
  return {};
}

// Holds the directory reached in `*directory`, open for reading (the lock
// is taken on it): as its step was opened, or else opened again from the
// descriptor that was judged.
Status Hold(Reached* here, const StepPath& way, Directory* directory) {
  const int fd =
      here->readable ? here->fd : openat(here->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Failed(errno, way.path(), way.length());
  if (here->readable) here->fd = -1;  // the Directory's from now on
  directory->Adopt(fd, {here->facts.st_uid, here->facts.st_gid, here->sharing.shared, {}});
  return {};
}

// Walks the directory path `steps` (which the walk rewrites: a link's
// target takes the place of the link) from the directory `start` where it
// is relative, step by step, to the directory it names, which it holds in
// `*directory`: each directory reached is judged, then each name past it
// as it is opened from there, never looked up again by name. `path` and
// `length` are what a failure names: the path being resolved and its
// directory part. `*resolution` carries the links and the account of the
// whole resolution.
Status WalkTo(const char* path, size_t length, int start, char* steps, Directory* directory,
              Resolution* resolution) {
  StepPath way(path, length, steps);
  Reached here;
  here.MoveTo(OpenTop(way.absolute(), start));
  if (here.fd < 0) return Failed(errno, path, length);
  for (;;) {
    Status status = JudgeReached(&here, &way, &resolution->account);
    if (!status.ok()) return status;
    if (way.AtEnd()) return Hold(&here, way, directory);
    Step step;
    Way next = Way::kEnter;
    status = OpenStep(here, way, &step);
    if (status.ok()) status = JudgeStep(here, step, way, &resolution->account, &next);
    if (!status.ok()) return status;
    if (next == Way::kEnter) {
      Enter(&step, &way, &here);
      continue;
    }
    status = Follow(&step, start, &way, &here, &resolution->links);
    if (!status.ok()) return status;
  }
}

// Walks the directory part of `path` from `start`, into `*directory`.
Status WalkToDirectoryOf(const char* path, int start, Directory* directory,
                         Resolution* resolution) {
  const size_t length = platform::DirectoryLength(path);
  char steps[kMaxPath];
  if (length == 0) {
    steps[0] = '.';
    steps[1] = '\0';
  } else {
    memcpy(steps, path, length);
    steps[length] = '\0';
  }
  return WalkTo(path, length, start, steps, directory, resolution);
}

// Whether the group entry `entry` lists `account` as a member.
bool ListsMember(const struct group& entry, const char* account) {
  for (char* const* member = entry.gr_mem; *member != nullptr; ++member) {
    if (strcmp(*member, account) == 0) return true;
  }
  return false;
}

// Whether the group entry `entry` sets a password (`account` unused).
bool SetsPassword(const struct group& entry, const char*) {
  return GroupPasswordIsSet(entry.gr_passwd);
}

// The name of the first entry of the group of number `group` for which
// `matches` says yes, in `out` (`size` bytes), which is left as it is where
// none does: with a second name for the number, the line to change may be
// that one.
void EntryWhere(uint32_t group, bool (*matches)(const struct group&, const char*),
                const char* account, char* out, size_t size) {
  setgrent();
  while (const struct group* entry = getgrent()) {
    if (entry->gr_gid != static_cast<gid_t>(group) || !matches(*entry, account)) continue;
    snprintf(out, size, "%s", entry->gr_name);
    break;
  }
  endgrent();
}

// Says, through `say`, what shares the refused directory of `status` and
// what would make it the owner's alone; `directory` names it.
template <typename Say>
void DescribeSharing(const Status& status, const char* directory, const Say& say) {
  char group_number[decimal::kMaxDigits + 1];
  const struct group* group_entry = getgrgid(static_cast<gid_t>(status.group));
  group_number[decimal::Format(status.group, group_number)] = '\0';
  char group[kMaxAccountName];
  snprintf(group, sizeof group, "%s", group_entry != nullptr ? group_entry->gr_name : group_number);
  char account[kMaxAccountName] = "another account";
  if (status.account != platform::kNoAccount) {
    const struct passwd* entry = getpwuid(static_cast<uid_t>(status.account));
    if (entry != nullptr) {
      snprintf(account, sizeof account, "%s", entry->pw_name);
    } else {
      char number[decimal::kMaxDigits + 1];
      number[decimal::Format(status.account, number)] = '\0';
      snprintf(account, sizeof account, "account %s", number);
    }
  }
  auto group_writes = [&] {
    say("; its group ");
    say(group);
    say(" may write it, and ");
  };
  auto chmod_group = [&] {
    say(": chmod g-w ");
    say(directory);
  };
  switch (status.shared_by) {
    case platform::SharedBy::kUnsaid:
      return;
    case platform::SharedBy::kEveryone:
      say("; every account may write it: chmod o-w ");
      say(directory);
      return;
    case platform::SharedBy::kGroupMember: {
      char entry[kMaxAccountName];
      snprintf(entry, sizeof entry, "%s", group);
      EntryWhere(status.group, ListsMember, account, entry, sizeof entry);
      group_writes();
      say("/etc/group lists ");
      say(account);
      say(" in ");
      say(entry);
      chmod_group();
      say(", or take ");
      say(account);
      say(" out of ");
      say(entry);
      say(" (gpasswd -d ");
      say(account);
      say(" ");
      say(entry);
      say(")");
      return;
    }
    case platform::SharedBy::kGroupPassword: {
      char entry[kMaxAccountName];
      snprintf(entry, sizeof entry, "%s", group);
      EntryWhere(status.group, SetsPassword, nullptr, entry, sizeof entry);
      group_writes();
      say("/etc/group gives ");
      say(entry);
      say(" a password, which lets in whoever knows it");
      chmod_group();
      say(", or gpasswd -r ");
      say(entry);
      return;
    }
    case platform::SharedBy::kGroupsOwn:
      group_writes();
      say(group);
      say(" is ");
      say(account);
      say("'s own group");
      chmod_group();
      say(", or give it a group that lets in its owner alone");
      return;
    case platform::SharedBy::kShadowMember:
      group_writes();
      say("/etc/gshadow lets ");
      say(account);
      say(" into ");
      say(group);
      chmod_group();
      say(", or take ");
      say(status.account != platform::kNoAccount ? account : "that name");
      say(" out of ");
      say(group);
      say(" in /etc/gshadow");
      return;
    case platform::SharedBy::kShadowPassword:
      group_writes();
      say("/etc/gshadow gives ");
      say(group);
      say(" a password, which lets in whoever knows it");
      chmod_group();
      say(", or gpasswd -r ");
      say(group);
      return;
    case platform::SharedBy::kGroupUntold:
      group_writes();
      say("who is in ");
      say(group);
      say(" cannot be told");
      chmod_group();
      return;
    case platform::SharedBy::kAcl:
      say("; its ACL may let another account write it");
      chmod_group();
      say(" (the ACL's mask then holds back every entry)");
      return;
  }
}

}  // namespace

Status OpenCounterDirectory(const char* fixed_path, char* followed, const char** file,
                            Directory* directory) {
  *file = fixed_path;
  const ShadowFileForWalk shadow;
  Resolution resolution{0, platform::CurrentAccount()};
  if (strlen(fixed_path) >= kMaxPath) {
    return Failed(ENAMETOOLONG, fixed_path, strlen(fixed_path));
  }
  Status status = WalkToDirectoryOf(fixed_path, AT_FDCWD, directory, &resolution);
  if (!status.ok()) return status;
  const char* current = fixed_path;
  for (;;) {
    const char* name = platform::NameIn(current);
    char target[kMaxPath];
    if (readlinkat(directory->handle(), name, target, sizeof target) < 0) {
      break;  // no link (or nothing there yet): this is the file
    }
    // A link: looked at again through a descriptor of its own, so that the
    // owner judged is that of the link that is read.
    const size_t length = strlen(current);
    int link = openat(directory->handle(), name, kStepFlags);
    if (link < 0 && errno == ENOENT) break;  // gone: the open looks at what is there now
    struct stat held;
    if (link < 0 || fstat(link, &held) != 0) {
      status = Failed(errno, current, length);
      if (link >= 0) close(link);
      return status;
    }
    if (!S_ISLNK(held.st_mode)) {
      close(link);
      break;
    }
    status = GoBy(held, directory->facts().shared, directory->facts().owner, current, length,
                  &resolution.account);
    if (!status.ok()) {
      close(link);
      return status;
    }
    ssize_t n = readlinkat(link, "", target, sizeof target);
    const int error = errno;
    close(link);
    if (n <= 0) return Failed(n < 0 ? error : ENOENT, current, length);
    if (++resolution.links > kMostLinks) return Failed(ELOOP, fixed_path, strlen(fixed_path));
    // The path that failures name: a relative target after the link's own
    // directory and its slash, which `followed` may already hold.
    const size_t prefix = target[0] == '/' ? 0 : static_cast<size_t>(name - current);
    if (prefix + static_cast<size_t>(n) >= kMaxPath) return Failed(ENAMETOOLONG, current, length);
    if (current != followed) memcpy(followed, current, prefix);
    memcpy(followed + prefix, target, static_cast<size_t>(n));
    followed[prefix + static_cast<size_t>(n)] = '\0';
    current = followed;
    *file = current;
    // A target in the same directory needs no walk; any other is walked
    // from the link's directory, or from the top.
    if (memchr(target, '/', static_cast<size_t>(n)) == nullptr) continue;
    target[n] = '\0';
    const size_t part = platform::DirectoryLength(target);
    char steps[kMaxPath];
    memcpy(steps, target, part);
    steps[part] = '\0';
    status = WalkTo(current, platform::DirectoryLength(current), directory->handle(), steps,
                    directory, &resolution);
    if (!status.ok()) return status;
  }
  directory->set_account(resolution.account);
  return {};
}

size_t DescribeFailure(const Status& status, char* out, size_t capacity) {
  size_t length = platform::DescribeFailure(status, out, capacity);
  if (status.code != Code::kUntrusted || status.path == nullptr || status.path_length >= kMaxPath) {
    return length;
  }
  char directory[kMaxPath];
  memcpy(directory, status.path, status.path_length);
  directory[status.path_length] = '\0';
  if (status.path_length == 0) memcpy(directory, ".", 2);
  DescribeSharing(status, directory, [&](const char* text) {
    size_t size = strlen(text);
    if (size > capacity - length) size = capacity - length;
    memcpy(out + length, text, size);
    length += size;
  });
  return length;
}

Status AcceptCounterFile(const Directory& directory, const platform::File& file) {
  if (file.facts().known && directory.RefusesSecondName(file.facts().links)) {
    return Untrusted(file.path(), strlen(file.path()));
  }
  return {};
}

bool ShadowEntriesLetOthersIn(const char* text, size_t size, const char* names, size_t names_size,
                              uint32_t owner,
                              bool (*root_or_owner)(const char* name, uint32_t owner), char* who) {
  if (who != nullptr) who[0] = '\0';
  // Each line: name:password:administrators:members, the lists separated by
  // commas.
  for (size_t line = 0; line < size;) {
    size_t end = line;
    while (end < size && text[end] != '\n') ++end;
    size_t field[4] = {line, line, line, line};
    size_t fields = 1;
    for (size_t at = line; at < end && fields < 4; ++at) {
      if (text[at] == ':') field[fields++] = at + 1;
    }
    auto field_end = [&](size_t i) {
      size_t at = field[i];
      while (at < end && text[at] != ':') ++at;
      return at;
    };
    bool ours = false;
    const size_t name_length = field_end(0) - field[0];
    for (size_t at = 0; fields == 4 && at < names_size; at += strlen(names + at) + 1) {
      ours = ours || (strlen(names + at) == name_length &&
                      memcmp(names + at, text + field[0], name_length) == 0);
    }
    if (ours) {
      // A password that is set (not empty, not locked with "!" or "*").
      const size_t password = field[1];
      if (field_end(1) > password && text[password] != '!' && text[password] != '*') return true;
      for (size_t list = 2; list < 4; ++list) {
        const size_t list_end = field_end(list);
        for (size_t at = field[list]; at < list_end;) {
          size_t stop = at;
          while (stop < list_end && text[stop] != ',') ++stop;
          char name[kMaxAccountName];
          if (stop - at >= sizeof name) {
            // No account has such a name: the first of it stands for it.
            if (who != nullptr) {
              memcpy(who, text + at, sizeof name - 1);
              who[sizeof name - 1] = '\0';
            }
            return true;
          }
          if (stop > at) {
            memcpy(name, text + at, stop - at);
            name[stop - at] = '\0';
            if (!root_or_owner(name, owner)) {
              if (who != nullptr) memcpy(who, name, stop - at + 1);
              return true;
            }
          }
          at = stop + 1;
        }
      }
    }
    line = end + 1;
  }
  return false;
}

bool GroupPasswordIsSet(const char* password) {
  return password != nullptr && password[0] != '\0' && password[0] != '!' && password[0] != '*' &&
         strcmp(password, "x") != 0;
}

bool AclLetsOthersWrite(const unsigned char* acl, size_t size, uint32_t owner, uint32_t group,
                        bool (*group_is_owners)(uint32_t group, uint32_t owner)) {
  // The attribute's layout: a little-endian 32-bit version (2), then entries
  // of a 16-bit tag, 16-bit permissions and a 32-bit user or group number.
  constexpr size_t kHeader = 4, kEntry = 8;
  if (size < kHeader || (size - kHeader) % kEntry != 0) return true;
  auto u16 = [&](size_t at) { return static_cast<unsigned>(acl[at] | acl[at + 1] << 8); };
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(acl[at]) | static_cast<uint32_t>(acl[at + 1]) << 8 |
           static_cast<uint32_t>(acl[at + 2]) << 16 | static_cast<uint32_t>(acl[at + 3]) << 24;
  };
  if (u32(0) != 2) return true;
  enum : unsigned {
    kUserObj = 1,
    kUser = 2,
    kGroupObj = 4,
    kGroup = 8,
    kMask = 0x10,
    kOther = 0x20
  };
  constexpr unsigned kWrite = 2;
  unsigned mask = 7;
  for (size_t at = kHeader; at < size; at += kEntry) {
    if (u16(at) == kMask) mask = u16(at + 2);
  }
  for (size_t at = kHeader; at < size; at += kEntry) {
    const unsigned tag = u16(at);
    const bool writes = (u16(at + 2) & kWrite) != 0;
    const uint32_t id = u32(at + 4);
    switch (tag) {
      case kUserObj:
      case kMask:
        break;
      case kUser:
        if (writes && (mask & kWrite) != 0 && id != 0 && id != owner) return true;
        break;
      case kGroupObj:
        if (writes && (mask & kWrite) != 0 && !group_is_owners(group, owner)) return true;
        break;
      case kGroup:
        if (writes && (mask & kWrite) != 0 && !group_is_owners(id, owner)) return true;
        break;
      case kOther:
        if (writes) return true;
        break;
      default:
        return true;  // an entry of a kind this does not know
    }
  }
  return false;
}

}  // namespace trust
