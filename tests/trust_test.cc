// The rules of trust that read what the system keeps about accounts: the
// shadow group file's members and passwords, and a directory's ACL.
#include "trust.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kOwner = 33;

// "root" and "www" (the owner) are the only accounts that count as theirs.
bool RootOrOwner(const char* name, uint32_t owner) {
  // Any other owner gets false even for "root", so the case with root and www as members also
  // fails if the wrong owner is handed on.
  return owner == kOwner && (std::strcmp(name, "root") == 0 || std::strcmp(name, "www") == 0);
}

TEST(ShadowGroups, MembersAdministratorsAndPasswordsLetOthersIn) {
  struct Case {
    const char* what;
    std::string text;
    bool lets_others_in;
    std::string who;  // whom it names as letting in: "" for a password
  };
  // The count of 9 keeps both names and their terminating zeros; without it the string would end
  // after "web".
  const std::string names("web\0web2\0", 9);  // the group's two names
  // An entry reads name, password, administrators, members. Either list can let someone in, and so
  // can a password other than the locked "!" and "*" shown here. Empty list items name nobody, and
  // a line with too few fields is passed over.
  const Case cases[] = {
      {"no entry for the group", "other:!::evil\n", false, ""},
      {"locked, members its own", "web:!:root:www\n", false, ""},
      {"a member listed here alone", "web:!::www,evil\n", true, "evil"},
      {"an administrator", "web:!:evil:\n", true, "evil"},
      {"a group password", "web:$y$j9T$abc::evil\n", true, ""},
      {"locked with *", "web:*::\n", false, ""},
      {"the second name's entry", "web:!::\nweb2:!::evil\n", true, "evil"},
      {"a name that only starts the same", "webby:!::evil\n", false, ""},
      {"no line end at the end", "web:!::evil", true, "evil"},
      {"a line cut short is no entry", "web:!\n", false, ""},
      {"empty lists and commas", "web:!:,:,,www,\n", false, ""},
      {"a name too long for any account: its first part", "web:!::" + std::string(300, 'e') + "\n",
       true, std::string(trust::kMaxAccountName - 1, 'e')},
  };
  for (const Case& c : cases) {
    // Filled beforehand so that the password case, which expects "", shows that the function
    // clears the name and doesn't merely leave it alone.
    char who[trust::kMaxAccountName] = "unchanged";
    EXPECT_EQ(trust::ShadowEntriesLetOthersIn(c.text.data(), c.text.size(), names.data(),
                                              names.size(), kOwner, RootOrOwner, who),
              c.lets_others_in)
        << c.what;
    if (c.lets_others_in) {
      EXPECT_EQ(who, c.who) << c.what;
    }
  }
}

// Stands in for the lookup of a group's members: group 4 counts as the owner's, groups 3 and 5 as
// others'.
bool EvenGroupsAreOwners(uint32_t group, uint32_t) { return group % 2 == 0; }

// Each entry is {tag, permissions, id}. After a header of 4 bytes it takes 8: two for the tag, two
// for the permissions and four for the id, lowest byte first. {2, 7, 1000} becomes 02 00 07 00 E8
// 03 00 00.
std::vector<unsigned char> Acl(const std::vector<std::vector<uint32_t>>& entries) {
  std::vector<unsigned char> bytes = {2, 0, 0, 0};
  for (const auto& e : entries) {
    const uint32_t values[] = {e[0] & 0xFF, e[0] >> 8, e[1] & 0xFF, e[1] >> 8};
    for (uint32_t v : values) bytes.push_back(static_cast<unsigned char>(v));
    for (int shift = 0; shift < 32; shift += 8)
      bytes.push_back(static_cast<unsigned char>(e[2] >> shift));
  }
  return bytes;
}

TEST(Acls, WriteForAnyoneButRootAndTheOwnerIsShared) {
  constexpr uint32_t kUserObj = 1, kUser = 2, kGroupObj = 4, kGroup = 8, kMask = 0x10,
                     kOther = 0x20;
  struct Case {
    const char* what;
    std::vector<unsigned char> acl;
    bool shared;
  };
  const std::vector<uint32_t> owner = {kUserObj, 7, 0}, other = {kOther, 5, 0};
  // Permission 2 is the write bit, and the mask limits named users and groups: 7 under mask 5
  // leaves 5, which cannot write. An unknown tag, another version or a cut entry counts as shared,
  // so what cannot be understood is never taken as private.
  const Case cases[] = {
      {"the mode bits alone", Acl({owner, {kGroupObj, 5, 0}, other}), false},
      {"a named user who may write",
       Acl({owner, {kUser, 7, 1000}, {kGroupObj, 5, 0}, {kMask, 7, 0}, other}), true},
      {"the owner named", Acl({owner, {kUser, 7, kOwner}, {kGroupObj, 5, 0}, {kMask, 7, 0}, other}),
       false},
      {"a named user the mask holds back",
       Acl({owner, {kUser, 7, 1000}, {kGroupObj, 5, 0}, {kMask, 5, 0}, other}), false},
      {"a named group of others",
       Acl({owner, {kGroupObj, 5, 0}, {kGroup, 7, 3}, {kMask, 7, 0}, other}), true},
      {"a named group of the owner's",
       Acl({owner, {kGroupObj, 5, 0}, {kGroup, 7, 4}, {kMask, 7, 0}, other}), false},
      {"the owning group of others", Acl({owner, {kGroupObj, 7, 0}, {kMask, 7, 0}, other}), true},
      {"others may write", Acl({owner, {kGroupObj, 5, 0}, {kOther, 7, 0}}), true},
      {"an entry of an unknown kind", Acl({owner, {0x40, 0, 0}, other}), true},
      {"another version", {3, 0, 0, 0}, true},
      {"cut short", {2, 0, 0, 0, 1, 0}, true},
  };
  for (const Case& c : cases) {
    // The owning group is the argument 5, not the id in its entry. That id is 0, which is even and
    // would wrongly pass as the owner's.
    EXPECT_EQ(trust::AclLetsOthersWrite(c.acl.data(), c.acl.size(), kOwner, 5, EvenGroupsAreOwners),
              c.shared)
        << c.what;
  }
}

}  // namespace
