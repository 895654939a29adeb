// Accounts and groups that a test makes for itself, without touching the
// machine's own account files: the test process moves into a mount
// namespace of its own (unshare), in which /etc is a copy on a file system
// of that namespace's own, and every program it starts sees the copy. The
// tests name the account files by kind, never by path: only this helper
// writes them, and only where they are still on the copy.
//
// The copy is of the whole directory, not of each account file: the machine
// replaces its account files by rename (an install that adds an account
// does, and the package test installs while these tests run), and the
// kernel then takes the mounts made over the replaced name off it in every
// other namespace, so that a copy mounted over the file alone is gone and
// the next write reaches the machine's file. Nothing replaces /etc itself.
#ifndef HIT_COUNTER_TESTS_SUPPORT_ACCOUNTS_H_
#define HIT_COUNTER_TESTS_SUPPORT_ACCOUNTS_H_

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace testing_support {

enum class AccountFile { kPasswd, kGroup, kShadow, kShadowGroup };

// Moves the calling process into a mount namespace of its own, once, with
// every mount in it private: what the tests mount there (file system
// images, the copy of /etc) is seen by the process and its children alone,
// and goes with them, after a crash too. Called before any thread starts (a
// namespace is the calling thread's); later calls answer as the first did.
// False where it cannot be done: the tests are not root's, the kernel
// allows no mount namespace, or the process's namespace is still the
// machine's.
bool PrivateMountNamespace();

// Moves the calling process into its own mount namespace
// (PrivateMountNamespace), where /etc is a private copy with the owners and
// modes of the machine's. False where there is no such namespace, or where
// the process is in a user namespace that does not map every account (the
// copy could not keep the files' owners): the cases that need accounts of
// their own then skip. Where the namespace is there
// and the copy still cannot be made, the process ends at once, saying so on
// standard error: no case may pass over it unrun.
bool PrivateAccountFiles();

// Mounts a copy of `directory`, whole, over it in the calling process's
// mount namespace, which must be one of its own: later changes to the
// original, a rename over one of its files included, no longer reach this
// namespace, nor its writes the original. False where the copy could not be
// made or mounted (and then nothing is mounted). PrivateAccountFiles does
// this for /etc; it is open for the test that shows a rename cannot undo it.
bool MountPrivateCopy(const std::filesystem::path& directory);

// Whether `file` has a private copy: false for an account file that the
// machine lacked when /etc was copied, and for one that is somehow no longer
// on the copy.
bool HasAccountFile(AccountFile file);

// Adds `lines` to the private copy of `file`, to be put back by
// RestoreAccountFiles; false, and nothing written, where it has none.
bool AddToAccountFile(AccountFile file, const std::string& lines);

// Gives the private copy of `file` the mode `mode`, to be put back by
// RestoreAccountFiles; false, and nothing changed, where it has none.
bool SetAccountFileMode(AccountFile file, mode_t mode);

// Puts every copy that AddToAccountFile or SetAccountFileMode changed back
// as it was.
void RestoreAccountFiles();

}  // namespace testing_support

#endif  // HIT_COUNTER_TESTS_SUPPORT_ACCOUNTS_H_
