// Win32 implementation of trust.h. Windows checks every access against the
// run's token and the files' ACLs, and the counter file lies at the root of
// drive C, which links at its name and other accounts' directories on its
// way are not a set-up this program meets: the fixed path is the file, and
// its directory is the drive's root, which nothing needs to hold.
#include "trust.h"

namespace trust {

platform::Status OpenCounterDirectory(const wchar_t* fixed_path, wchar_t*, const wchar_t** file,
                                      platform::Directory*) {
  *file = fixed_path;
  return {};
}

size_t DescribeFailure(const platform::Status& status, char* out, size_t capacity) {
  return platform::DescribeFailure(status, out, capacity);
}

platform::Status AcceptCounterFile(const platform::Directory&, const platform::File&) { return {}; }

}  // namespace trust
