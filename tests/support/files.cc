#include "expect.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace testing_support {

std::string Element(const std::string& name) {
  return "<IMG SRC=\"/Images/Count-GIFs/" + name + ".Gif\" BORDER=\"0\">";
}

std::string Elements(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += Element(name);
  return out;
}

std::string ElementsOf(const std::string& text) {
  std::string out;
  for (char c : text) out += Element(std::string(1, c));
  return out;
}

std::optional<std::string> ReadFile(const std::filesystem::path& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  std::string bytes;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  fclose(f);
  return bytes;
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  fwrite(bytes.data(), 1, bytes.size(), f);
  ASSERT_EQ(fclose(f), 0);
}

std::filesystem::path StageForAnyAccount(const std::filesystem::path& file,
                                         const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  fs::path staged = folder / file.filename();
  fs::copy_file(file, staged, fs::copy_options::overwrite_existing);
  fs::permissions(staged, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  return staged;
}

}  // namespace testing_support
