// Accounts and groups that a test makes for itself, without touching the
// machine's own account files: the test process moves into a mount
// namespace of its own (unshare), in which /etc/passwd, /etc/group,
// /etc/shadow and /etc/gshadow are copies, and every program it starts sees
// those copies. The tests name the files by kind, never by path: only this
// helper opens them, and only where it mounted a copy over them.
#ifndef HIT_COUNTER_TESTS_SUPPORT_ACCOUNTS_H_
#define HIT_COUNTER_TESTS_SUPPORT_ACCOUNTS_H_

#include <sys/types.h>

#include <string>

namespace testing_support {

enum class AccountFile { kPasswd, kGroup, kShadow, kShadowGroup };

// Moves the calling process into a mount namespace of its own, where the
// account files are private copies with the owners and modes of the
// machine's. Called once, before any thread starts (a namespace is the
// calling thread's); later calls answer as the first did. False where it
// cannot be done (the tests are not root's, or the kernel allows no mount
// namespace, or the process's namespace is still the machine's): the cases
// that need accounts of their own then skip.
bool PrivateAccountFiles();

// Whether `file` has a private copy: false for an account file that the
// machine lacked when the copies were made (and may have made since), which
// is the machine's own.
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
