// A file system of its own for a test: an image file, made with mkfs and
// mounted through a loop device over a directory, in the process's own mount
// namespace (PrivateMountNamespace). Needs root.
#ifndef HIT_COUNTER_TESTS_SUPPORT_LOOP_MOUNT_H_
#define HIT_COUNTER_TESTS_SUPPORT_LOOP_MOUNT_H_

#include <filesystem>
#include <string>

namespace testing_support {

class LoopMount {
 public:
  // Makes a `type` file system ("ext4", "xfs") in an image beside `at` and
  // mounts it over `at`, which must exist. error() says why when it could not.
  LoopMount(const std::string& type, const std::filesystem::path& at);
  ~LoopMount();
  LoopMount(const LoopMount&) = delete;
  LoopMount& operator=(const LoopMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

  // A power cut, as xfstests makes one: the file system stops at once and its
  // log is not flushed (FS_IOC_SHUTDOWN, FS_GOING_DOWN_FLAGS_NOLOGFLUSH), so
  // what the disk held is all that remains; then it is unmounted and mounted
  // again, which replays the log as it was on the disk.
  bool CutPowerAndRemount();

 private:
  bool Mount();
  void Unmount();

  std::string type_;
  std::filesystem::path at_;
  std::filesystem::path image_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace testing_support

#endif  // HIT_COUNTER_TESTS_SUPPORT_LOOP_MOUNT_H_
