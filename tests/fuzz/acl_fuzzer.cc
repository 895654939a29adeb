// libFuzzer target: any bytes as a directory's access ACL attribute,
// through the rule that tells whether it lets an account other than root
// and the owner write. The rule must never read past the bytes, and must
// answer "shared" for anything it cannot read as an ACL, and for any entry
// that plainly lets others write.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "trust.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  fprintf(stderr, "mismatch: %s\n", what);
  abort();
}

// Groups are the owner's alone when their number is even: any rule will do,
// as long as the same one answers both sides.
bool EvenGroupsAreOwners(uint32_t group, uint32_t) { return group % 2 == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint32_t owner, group;
  memcpy(&owner, data, 4);
  memcpy(&group, data + 4, 4);
  // A copy of just the ACL's bytes, so that a read past them is caught.
  const std::vector<unsigned char> acl(data + 8, data + size);
  const bool shared =
      trust::AclLetsOthersWrite(acl.data(), acl.size(), owner, group, EvenGroupsAreOwners);
  const size_t n = acl.size();
  const bool readable =
      n >= 4 && (n - 4) % 8 == 0 && acl[0] == 2 && acl[1] == 0 && acl[2] == 0 && acl[3] == 0;
  if (!readable) {
    if (!shared) Fail("bytes that are no ACL taken for one that lets no one write");
    return 0;
  }
  // Any entry for others, or of a kind no ACL has, that grants write.
  bool mask_writes = true;
  for (size_t at = 4; at < n; at += 8) {
    if ((acl[at] | acl[at + 1] << 8) == 0x10) mask_writes = (acl[at + 2] & 2) != 0;
  }
  for (size_t at = 4; at < n; at += 8) {
    const unsigned tag = static_cast<unsigned>(acl[at] | acl[at + 1] << 8);
    const bool writes = (acl[at + 2] & 2) != 0;
    uint32_t id;
    memcpy(&id, &acl[at + 4], 4);
    const bool known = tag == 1 || tag == 2 || tag == 4 || tag == 8 || tag == 0x10 || tag == 0x20;
    const bool others = (tag == 0x20 && writes) ||
                        (tag == 2 && writes && mask_writes && id != 0 && id != owner) ||
                        (tag == 8 && writes && mask_writes && id % 2 != 0);
    if ((!known || others) && !shared) Fail("an entry that lets others write was missed");
  }
  return 0;
}
