// The one flush to disk that a safe rewrite needs, alone: make a small file
// beside the counter file, write a count to it, sync it, and remove it again.
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  int failed = write(fd, "42", 2) != 2 || fsync(fd) != 0;
  failed |= close(fd) != 0;
  unlink(argv[1]);
  return failed;
}
