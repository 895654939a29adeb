// Preloaded into the FastCGI responder by bench/fcgi.sh: counts its fsync
// calls, one atomic add each beside the call itself, in an 8-byte file that
// HC_FLUSH_COUNT names and that it maps shared, so that the benchmark can
// read the count at any moment and say how many requests shared a flush.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace {

std::atomic<uint64_t>* Counter() {
  static std::atomic<uint64_t>* counter = [] {
    std::atomic<uint64_t>* mapped = nullptr;
    const char* path = getenv("HC_FLUSH_COUNT");
    int fd = path == nullptr ? -1 : open(path, O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      void* p = mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (p != MAP_FAILED) mapped = static_cast<std::atomic<uint64_t>*>(p);
      close(fd);
    }
    return mapped;
  }();
  return counter;
}

}  // namespace

extern "C" int fsync(int fd) {
  using Fsync = int (*)(int);
  static Fsync real = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
  if (std::atomic<uint64_t>* counter = Counter()) counter->fetch_add(1, std::memory_order_relaxed);
  return real(fd);
}
