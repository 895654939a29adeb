// libFuzzer target: any bytes as the shadow group file, through the rule
// that tells whether it lets an account other than root and a directory's
// owner into the directory's group, and whom, against a reference written
// apart with the C++ library's strings. The rule must never read past the
// bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "trust.h"

namespace {

constexpr uint32_t kOwner = 33;

bool RootOrOwner(const std::string& name) { return name == "root" || name == "www"; }
bool RootOrOwner(const char* name, uint32_t) { return RootOrOwner(std::string(name)); }

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == separator) {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

// Whether the text lets another account in, and whom: the first name that
// does (its first 255 bytes, where it is longer), or "" for a password.
std::optional<std::string> Reference(const std::string& text) {
  for (const std::string& line : Split(text, '\n')) {
    std::vector<std::string> fields = Split(line, ':');
    if (fields.size() < 4 || (fields[0] != "web" && fields[0] != "web2")) continue;
    if (!fields[1].empty() && fields[1][0] != '!' && fields[1][0] != '*') return "";
    for (size_t list = 2; list < 4; ++list) {
      for (const std::string& name : Split(fields[list], ',')) {
        if (name.size() >= 256) return name.substr(0, 255);
        if (!name.empty() && !RootOrOwner(name)) return name;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find('\0') != std::string::npos) return 0;  // no such file holds one
  // A copy of just the bytes, so that a read past them is caught.
  const std::vector<char> bytes(text.begin(), text.end());
  static const char kNames[] = "web\0web2";
  char who[trust::kMaxAccountName];
  const bool lets_in = trust::ShadowEntriesLetOthersIn(bytes.data(), bytes.size(), kNames,
                                                       sizeof kNames, kOwner, RootOrOwner, who);
  const std::optional<std::string> expected = Reference(text);
  if (lets_in != expected.has_value() || (lets_in && who != *expected)) {
    fprintf(stderr, "mismatch: %s %s\n", lets_in ? "let in by" : "kept out", lets_in ? who : "");
    abort();
  }
  return 0;
}
