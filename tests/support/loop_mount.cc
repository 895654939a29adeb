#include "loop_mount.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>

#include "accounts.h"
#include "process.h"

namespace testing_support {
namespace {

// The shutdown request shared by ext4 and XFS, and its flag for "do not
// flush the log".
constexpr unsigned long kShutdown = _IOR('X', 125, uint32_t);
constexpr uint32_t kNoLogFlush = 2;

// A successful command's output is dropped; a failed one's goes into the error, both streams
// together.
bool Quiet(const std::vector<std::string>& argv, std::string* error) {
  RunResult r = Run(argv);
  if (r.status == 0) return true;
  *error = argv[0] + " failed: " + r.out + r.err;
  return false;
}

}  // namespace

LoopMount::LoopMount(const std::string& type, const std::filesystem::path& at)
    : type_(type), at_(at), image_(at.string() + "." + type + ".img") {
  if (!RunningAsRoot()) {
    error_ = "mounting a file system image needs root";
    return;
  }
  // Mounted in the process's own namespace, so that a test that dies
  // leaves no mount on the machine.
  if (!PrivateMountNamespace()) {
    error_ = "the tests could not have a mount namespace of their own";
    return;
  }
  const std::string mkfs = SearchPath("mkfs." + type);
  if (mkfs.empty()) {
    error_ = "mkfs." + type + " is not installed";
    return;
  }
  // Sparse: XFS will not make a file system under 300 MiB, but uses little of it.
  int fd = open(image_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool sized = fd >= 0 && ftruncate(fd, 320ll << 20) == 0;
  if (fd >= 0) close(fd);
  if (!sized) {
    error_ = "could not make the image " + image_.string();
    return;
  }
  std::vector<std::string> make = {mkfs, "-q"};
  if (type == "ext4") make.push_back("-F");
  if (type == "xfs") make.push_back("-f");
  make.push_back(image_.string());
  if (!Quiet(make, &error_)) return;
  Mount();
}

LoopMount::~LoopMount() {
  // The image backs the mount, so it is unmounted before its file is removed.
  Unmount();
  std::filesystem::remove(image_);
}

bool LoopMount::Mount() {
  mounted_ = Quiet({SearchPath("mount"), "-o", "loop", "-t", type_, image_.string(), at_.string()},
                   &error_);
  return mounted_;
}

void LoopMount::Unmount() {
  if (mounted_) Quiet({SearchPath("umount"), at_.string()}, &error_);
  mounted_ = false;
}

bool LoopMount::CutPowerAndRemount() {
  int fd = open(at_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error_ = "could not open the mount point";
    return false;
  }
  uint32_t flags = kNoLogFlush;
  int rc = ioctl(fd, kShutdown, &flags);
  // An open descriptor on the mount would keep it busy and make the umount fail, so it is closed
  // first.
  close(fd);
  if (rc != 0) {
    error_ = "the file system does not shut down on request";
    return false;
  }
  Unmount();
  return Mount();
}

}  // namespace testing_support
