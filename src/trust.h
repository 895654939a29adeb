// Whom a run trusts: the rules that decide which directory holds the counter
// file, which links a run follows to it, and which account a run by root
// acts as, kept apart from the file services (platform.h) that act on what
// they decide. One implementation per OS (trust_posix.cc, trust_win32.cc).
//
// The rules, for every account's runs alike (POSIX):
// - A directory is shared when an account other than root and its owner may
//   add, remove or rename names in it: by its mode, by its ACL, or through
//   its group, whose members are looked up. Where that cannot be told (an
//   ACL or a group that cannot be read), it counts as shared.
// - A group lets in another account when /etc/group lists one as a member
//   under any of the group's names, when it is another account's own group
//   (/etc/passwd), when /etc/group sets the group a password, or, for a run
//   that may read /etc/gshadow (root's, which keeps what it read there for
//   the rest of its walk once it takes on another account), when that file
//   lists one as a member or
//   administrator, or sets the group a password. A group that lets in no
//   one but the directory's owner makes no directory shared: that is the
//   private group that Debian gives each user, with which umask 002 makes
//   every directory group-writable. It is the "harmless group-writability"
//   that Debian's OpenSSH allows, by the same files. Its limits: a run that
//   cannot read /etc/gshadow (every account's but root's, as the group's
//   members cannot either) does not see a member or a password that root
//   set there alone; the files say who is in a group now, not which
//   processes still hold it from before; and accounts and groups that
//   sources other than the files give (LDAP, sssd) may not be seen.
// - On the way to the counter's directory, a shared directory that is not
//   sticky is no step to take: anyone may put anything at its names.
// - In a shared directory a run follows, or goes through, a link or a
//   directory only where it belongs to the run's account, to root, or to
//   that directory's owner, as the system does for the links it follows
//   itself in sticky directories open to all (fs.protected_symlinks), on
//   every step, the counter's own directory included.
// - In a shared directory, a counter file with a second name is refused: a
//   hard link may be another account's, to a file it may not read.
// - A run by root takes on the first account other than root that owns a
//   step (a directory or a link) on its way, before anything past that step
//   is looked at, with that step's group only where the account has that
//   group itself, and no other group: from then on the system checks every
//   access as it would for that account's own runs.
// A refusal is kUntrusted, naming the step.
#ifndef HIT_COUNTER_TRUST_H_
#define HIT_COUNTER_TRUST_H_

#include <stddef.h>
#include <stdint.h>

#include "platform.h"

namespace trust {

// Decides, once, where the counter file at `fixed_path` lies, and holds its
// directory in `directory`: the path's directory is walked one step at a
// time from its start, each step held open and judged by the rules above as
// it is, never looked up again by name; links at the counter file's own name
// are read where they are and followed, each target's directory walked in
// turn from the directory that holds the link. `*file` is the counter file's
// path for messages (`fixed_path`, or `followed`, of kMaxPath PathChars,
// where links led elsewhere); its last part is the file's name in
// `directory`. kNotFound for a step that is not there (nothing can be made
// past it); a run by root may have become another account by the time this
// returns, failed or not, and on success `directory`'s facts hold the
// account the run acts as there. Windows: the fixed path's directory, with nothing
// to decide.
platform::Status OpenCounterDirectory(const platform::PathChar* fixed_path,
                                      platform::PathChar* followed, const platform::PathChar** file,
                                      platform::Directory* directory);

// Writes "FILE: REASON" for a failed status into `out`, as
// platform::DescribeFailure does, and for a shared directory that the run
// refused goes on with what shares it and what to change: the `chmod` that
// takes the others' right away, or the membership to undo, naming the group
// and the account as the account files do. Cut short to fit, no ending
// zero; returns the length.
size_t DescribeFailure(const platform::Status& status, char* out, size_t capacity);

// Whether the counter file, as `file` was opened in `directory`, is one to
// count in: kUntrusted for a file with a second name in a shared directory
// (platform::Directory::RefusesSecondName).
platform::Status AcceptCounterFile(const platform::Directory& directory,
                                   const platform::File& file);

// Whether a group entry's password field (/etc/group) lets in whoever knows
// it: not empty, not locked ("!" or "*"), and not "x", which says that the
// shadow group file keeps the password. POSIX.
bool GroupPasswordIsSet(const char* password);

// The longest account name that the rules read, ending zero included.
inline constexpr size_t kMaxAccountName = 256;

// Whether the shadow group file's `text` (`size` bytes, /etc/gshadow) lets
// an account other than root and `owner` into a group that goes by one of
// `names` (zero-ended names, `names_size` bytes in all): a member or an
// administrator for whom `root_or_owner` says no, or a group password that
// is set. Where it does and `who` is given (kMaxAccountName bytes), `who`
// holds the first such name (cut short where it is too long for any
// account), or is empty for a password. POSIX.
bool ShadowEntriesLetOthersIn(const char* text, size_t size, const char* names, size_t names_size,
                              uint32_t owner,
                              bool (*root_or_owner)(const char* name, uint32_t owner),
                              char* who = nullptr);

// Whether a POSIX access ACL (the system.posix_acl_access attribute's bytes)
// lets an account other than root and `owner` write: a named user, or a
// group (named, or the owning `group`) for which `group_is_owners` says no,
// each as far as the ACL's mask lets it. Bytes that are no ACL of a version
// this knows count as letting anyone write.
bool AclLetsOthersWrite(const unsigned char* acl, size_t size, uint32_t owner, uint32_t group,
                        bool (*group_is_owners)(uint32_t group, uint32_t owner));

}  // namespace trust

#endif  // HIT_COUNTER_TRUST_H_
