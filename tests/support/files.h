// What the programs under test should write, and small file helpers, shared
// by the tests that run them.
#ifndef HIT_COUNTER_TESTS_EXPECT_H_
#define HIT_COUNTER_TESTS_EXPECT_H_

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// Written out here rather than taken from the program, so that a change to
// the program's texts shows up as a failure.
inline constexpr char kCreateFailed[] = "Failed to create the hit counter file.";
inline constexpr char kOpenFailed[] = "Failed to open the hit counter file.";
inline constexpr char kReadFailed[] = "Failed to read the hit counter file.";
inline constexpr char kRewriteOpenFailed[] = "Failed to open the hit counter file for the rewrite.";
inline constexpr char kWriteFailed[] = "Failed to write the hit counter file.";

// The digit element naming the picture `name` (already escaped).
std::string Element(const std::string& name);
std::string Elements(const std::vector<std::string>& names);
// The elements for a text of plain digits and minus signs, which need no escaping.
std::string ElementsOf(const std::string& text);

// The whole file, or nullopt when there is none.
std::optional<std::string> ReadFile(const std::filesystem::path& path);
// Makes or replaces the file; a failure fails the current test.
void WriteFile(const std::filesystem::path& path, const std::string& bytes);

// Copies a program (or library) of the build into `folder`, readable and
// runnable by every account, and returns its new path: the build tree may lie
// where an unprivileged account cannot reach it.
std::filesystem::path StageForAnyAccount(const std::filesystem::path& file,
                                         const std::filesystem::path& folder);

}  // namespace testing_support

#endif  // HIT_COUNTER_TESTS_EXPECT_H_
