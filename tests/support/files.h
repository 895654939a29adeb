// Files and directories for the tests that run the programs: reading and
// making counter files, setting up directories, staging programs.
#ifndef HIT_COUNTER_TESTS_SUPPORT_FILES_H_
#define HIT_COUNTER_TESTS_SUPPORT_FILES_H_

#include <filesystem>
#include <optional>
#include <string>

namespace testing_support {

// The whole file, or nullopt when there is none.
std::optional<std::string> ReadFile(const std::filesystem::path& path);
// Makes or replaces the file; a failure fails the current test.
void WriteFile(const std::filesystem::path& path, const std::string& bytes);

// Makes `directory` anew, empty and open to every account, whatever was there
// before (a directory closed to its owner included).
void ResetDirectory(const std::filesystem::path& directory);

// Copies a program (or library) of the build into `directory`, readable and
// runnable by every account, and returns its new path: the build tree may lie
// where an unprivileged account cannot reach it.
std::filesystem::path StageForAnyAccount(const std::filesystem::path& file,
                                         const std::filesystem::path& directory);

// rw for every account: counter files that any run may write.
inline constexpr std::filesystem::perms kReadWrite =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
    std::filesystem::perms::group_read | std::filesystem::perms::group_write |
    std::filesystem::perms::others_read | std::filesystem::perms::others_write;
// r-x for every account: a directory that no run may make files in.
inline constexpr std::filesystem::perms kClosedDirectory =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
    std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
    std::filesystem::perms::others_read | std::filesystem::perms::others_exec;

}  // namespace testing_support

#endif  // HIT_COUNTER_TESTS_SUPPORT_FILES_H_
