// The tests' private copy of the account files holds while the machine
// replaces its own: a stand-in for /etc, copied in a namespace of a child's
// own, then replaced by rename from outside it, as an install that adds an
// account replaces /etc/group. The child must go on reading its copy, and its
// write must not reach the replaced file.
#include "accounts.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "files.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// In the child: a namespace of its own with a copy of `directory`; then,
// once the parent says it replaced the file, what the copy's "group" holds
// goes back, and the child writes it. Only calls that end in _exit.
[[noreturn]] void CopyAndWrite(const fs::path& directory, int ready, int replaced, int seen) {
  const bool mounted = unshare(CLONE_NEWNS) == 0 &&
                       mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                       MountPrivateCopy(directory);
  const char state = mounted ? 'm' : 'x';
  if (write(ready, &state, 1) != 1 || !mounted) _exit(1);
  char go;
  if (read(replaced, &go, 1) != 1) _exit(1);
  const std::string text = ReadFile(directory / "group").value_or("(none)");
  if (write(seen, text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(1);
  close(seen);
  FILE* file = fopen((directory / "group").c_str(), "w");
  if (file == nullptr || fputs("hc-written:x:4270:\n", file) < 0 || fclose(file) != 0) _exit(1);
  _exit(0);
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[256];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
  return text;
}

TEST(PrivateAccountFiles, HoldWhileTheMachineReplacesItsOwnByRename) {
  if (!RunningAsRoot()) GTEST_SKIP() << "needs root, for a mount namespace of its own";
  const fs::path directory =
      fs::temp_directory_path() / ("hit-counter-etc-" + std::to_string(getpid()));
  fs::remove_all(directory);
  fs::create_directory(directory);
  WriteFile(directory / "group", "hc-before:x:4270:\n");
  int ready[2], replaced[2], seen[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(replaced), 0);
  ASSERT_EQ(pipe(seen), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) CopyAndWrite(directory, ready[1], replaced[0], seen[1]);
  close(ready[1]);
  close(replaced[0]);
  close(seen[1]);
  char state = 0;
  ASSERT_EQ(read(ready[0], &state, 1), 1);
  if (state != 'm') {
    waitpid(child, nullptr, 0);
    fs::remove_all(directory);
    GTEST_SKIP() << "the kernel allows no mount namespace or tmpfs here";
  }
  // As an install writes /etc/group: a new file, renamed over the old.
  WriteFile(directory / "group+", "hc-before:x:4270:\nhc-installed:x:4271:\n");
  fs::rename(directory / "group+", directory / "group");
  ASSERT_EQ(write(replaced[1], "r", 1), 1);
  close(replaced[1]);
  const std::string copy_text = ReadAll(seen[0]);
  int status = -1;
  waitpid(child, &status, 0);
  EXPECT_EQ(copy_text, "hc-before:x:4270:\n") << "the copy did not hold";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadFile(directory / "group"), "hc-before:x:4270:\nhc-installed:x:4271:\n")
      << "the namespace's write reached the replaced file";
  for (int fd : {ready[0], seen[0]}) close(fd);
  fs::remove_all(directory);
}

}  // namespace
