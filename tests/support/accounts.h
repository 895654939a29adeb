// Accounts and groups that a test makes for itself, without touching the
// machine's own account files: the test process moves into a mount
// namespace of its own, in which /etc/passwd, /etc/group, /etc/shadow and
// /etc/gshadow are copies, and every program it starts sees those copies.
#ifndef HIT_COUNTER_TESTS_SUPPORT_ACCOUNTS_H_
#define HIT_COUNTER_TESTS_SUPPORT_ACCOUNTS_H_

#include <filesystem>
#include <string>

namespace testing_support {

// Moves the calling process into a mount namespace of its own, where the
// account files are private copies with the owners and modes of the
// machine's. Called once, before any thread starts (a namespace is the
// calling thread's); later calls answer as the first did. False where it
// cannot be done (the tests are not root's, or the kernel allows no mount
// namespace): the cases that need accounts of their own then skip.
bool PrivateAccountFiles();

// Adds `lines` to the private copy of the account file at `path`, to be put
// back by RestoreAccountFiles; false where there is no private copy (any
// other path, or an account file that the machine lacked when the copies
// were made), and nothing is written.
bool AddToAccountFile(const std::filesystem::path& path, const std::string& lines);

// Puts every copy that AddToAccountFile changed back as it was.
void RestoreAccountFiles();

}  // namespace testing_support

#endif  // HIT_COUNTER_TESTS_SUPPORT_ACCOUNTS_H_
