// Who the access list of the log folder, or of the log, lets write: entries
// built byte by byte, as Windows keeps them, for the kinds wine's SDDL parser
// cannot make (conditional and object entries).
#include "platform/platform-win32.h"

#include <sddl.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// An entry: its type, flags, mask and SID; object entries' Flags say which
// GUIDs follow the mask.
struct Entry {
  BYTE type, flags;
  ACCESS_MASK mask;
  const char* sid;
  DWORD object_flags;
};

void AppendBytes(std::vector<BYTE>* to, const void* from, size_t size) {
  to->insert(to->end(), (const BYTE*)from, (const BYTE*)from + size);
}

std::vector<BYTE> MakeEntry(const Entry& entry) {
  std::vector<BYTE> ace(sizeof(ACE_HEADER));
  AppendBytes(&ace, &entry.mask, sizeof entry.mask);
  int object = entry.type == ACCESS_ALLOWED_OBJECT_ACE_TYPE ||
               entry.type == ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE ||
               entry.type == ACCESS_DENIED_OBJECT_ACE_TYPE;
  if (object) {
    AppendBytes(&ace, &entry.object_flags, sizeof entry.object_flags);
    const BYTE kGuid[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                            0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00};
    if (entry.object_flags & ACE_OBJECT_TYPE_PRESENT) AppendBytes(&ace, kGuid, sizeof kGuid);
    if (entry.object_flags & ACE_INHERITED_OBJECT_TYPE_PRESENT) {
      AppendBytes(&ace, kGuid, sizeof kGuid);
    }
  }
  PSID sid = NULL;
  EXPECT_TRUE(ConvertStringSidToSidA(entry.sid, &sid)) << entry.sid;
  AppendBytes(&ace, sid, GetLengthSid(sid));
  LocalFree(sid);
  if (entry.type == ACCESS_ALLOWED_CALLBACK_ACE_TYPE ||
      entry.type == ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE) {
    // A condition's bytes, as Windows keeps them after the SID: "artx" and
    // a body that no one here reads.
    AppendBytes(&ace, "artx\0\0\0\0", 8);
  }
  ACE_HEADER* header = (ACE_HEADER*)&ace[0];
  header->AceType = entry.type;
  header->AceFlags = entry.flags;
  header->AceSize = (WORD)ace.size();
  return ace;
}

// An access list of those entries; the buffer holds it.
PACL MakeAcl(const std::vector<Entry>& entries, std::vector<BYTE>* buffer) {
  buffer->assign(sizeof(ACL), 0);
  for (const Entry& entry : entries) {
    std::vector<BYTE> ace = MakeEntry(entry);
    buffer->insert(buffer->end(), ace.begin(), ace.end());
  }
  ACL* acl = (ACL*)&(*buffer)[0];
  acl->AclRevision = ACL_REVISION_DS;
  acl->AclSize = (WORD)buffer->size();
  acl->AceCount = (WORD)entries.size();
  return acl;
}

const BYTE kAllow = ACCESS_ALLOWED_ACE_TYPE;
const BYTE kAllowCallback = ACCESS_ALLOWED_CALLBACK_ACE_TYPE;
const BYTE kAllowObject = ACCESS_ALLOWED_OBJECT_ACE_TYPE;
const BYTE kAllowCallbackObject = ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE;
const BYTE kDeny = ACCESS_DENIED_ACE_TYPE;
const BYTE kOICI = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
const DWORD kBothGuids = ACE_OBJECT_TYPE_PRESENT | ACE_INHERITED_OBJECT_TYPE_PRESENT;
const Entry kSystem = {kAllow, kOICI, FILE_ALL_ACCESS, "S-1-5-18", 0};
const Entry kAdministrators = {kAllow, kOICI, FILE_ALL_ACCESS, "S-1-5-32-544", 0};
const Entry kEveryoneReads = {kAllow, kOICI, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE, "S-1-1-0", 0};

struct Row {
  const char* name;
  std::vector<Entry> extra;  // after SYSTEM's, Administrators' and everyone's read
  int is_folder;
  int open;
};

}  // namespace

TEST(OpenToOthers, EveryKindOfAllowEntryCounts) {
  RunningUser running;
  ASSERT_EQ(0, ReadRunningUser(&running));
  const Row rows[] = {
      {"only the trusted write", {}, 1, 0},
      {"plain allow, everyone", {{kAllow, kOICI, FILE_ALL_ACCESS, "S-1-1-0", 0}}, 1, 1},
      {"callback allow, everyone", {{kAllowCallback, kOICI, FILE_ALL_ACCESS, "S-1-1-0", 0}}, 1, 1},
      // Weighed as what they are, not as entries of an unknown kind.
      {"callback allow, SYSTEM", {{kAllowCallback, kOICI, FILE_ALL_ACCESS, "S-1-5-18", 0}}, 1, 0},
      {"callback object allow, Administrators",
       {{kAllowCallbackObject, kOICI, FILE_ALL_ACCESS, "S-1-5-32-544", kBothGuids}}, 1, 0},
      {"object allow, everyone", {{kAllowObject, kOICI, FILE_ALL_ACCESS, "S-1-1-0", 0}}, 1, 1},
      {"object allow with both GUIDs, everyone",
       {{kAllowObject, kOICI, FILE_ALL_ACCESS, "S-1-1-0", kBothGuids}}, 1, 1},
      // The SID after one GUID is SYSTEM's: read where the GUID is, it would
      // be no SID, or someone else's.
      {"object allow with a GUID, SYSTEM",
       {{kAllowObject, kOICI, FILE_ALL_ACCESS, "S-1-5-18", ACE_OBJECT_TYPE_PRESENT}}, 1, 0},
      {"object allow with both GUIDs, Administrators",
       {{kAllowObject, kOICI, FILE_ALL_ACCESS, "S-1-5-32-544", kBothGuids}}, 1, 0},
      {"callback object allow, everyone",
       {{kAllowCallbackObject, kOICI, FILE_ALL_ACCESS, "S-1-1-0", ACE_OBJECT_TYPE_PRESENT}}, 1, 1},
      {"an entry of an unknown kind", {{0x55, kOICI, FILE_GENERIC_READ, "S-1-5-18", 0}}, 1, 1},
      {"deny, everyone", {{kDeny, kOICI, FILE_ALL_ACCESS, "S-1-1-0", 0}}, 1, 0},
      // A folder's inherit-only entries reach its files when they are
      // object-inherit; a file's reach nothing.
      {"inherit-only to subfolders",
       {{kAllow, CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE, FILE_ALL_ACCESS, "S-1-5-11", 0}}, 1, 0},
      {"inherit-only to files",
       {{kAllow, OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE, FILE_GENERIC_WRITE, "S-1-5-11", 0}}, 1, 1},
      {"inherit-only on the log",
       {{kAllow, OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE, FILE_GENERIC_WRITE, "S-1-5-11", 0}}, 0, 0},
      {"CREATOR OWNER", {{kAllow, kOICI | INHERIT_ONLY_ACE, FILE_ALL_ACCESS, "S-1-3-0", 0}}, 1, 0},
      {"OWNER RIGHTS", {{kAllow, kOICI, FILE_ALL_ACCESS, "S-1-3-4", 0}}, 1, 0},
      {"append alone, everyone", {{kAllow, kOICI, FILE_APPEND_DATA, "S-1-1-0", 0}}, 1, 1},
      {"GENERIC_WRITE, everyone", {{kAllow, kOICI, GENERIC_WRITE, "S-1-1-0", 0}}, 0, 1},
      {"GENERIC_ALL, everyone", {{kAllow, kOICI, GENERIC_ALL, "S-1-1-0", 0}}, 0, 1},
      {"GENERIC_READ, everyone", {{kAllow, kOICI, GENERIC_READ | GENERIC_EXECUTE, "S-1-1-0", 0}}, 1, 0},
  };
  for (const Row& row : rows) {
    std::vector<Entry> entries = {kSystem, kAdministrators, kEveryoneReads};
    entries.insert(entries.end(), row.extra.begin(), row.extra.end());
    std::vector<BYTE> buffer;
    PACL acl = MakeAcl(entries, &buffer);
    ASSERT_TRUE(IsValidAcl(acl)) << row.name;
    EXPECT_EQ(row.open, IsOpenToOthers(acl, row.is_folder, &running) ? 1 : 0) << row.name;
  }
}

TEST(OpenToOthers, NoListLetsEveryoneInAnEmptyOneNoOne) {
  RunningUser running;
  ASSERT_EQ(0, ReadRunningUser(&running));
  EXPECT_TRUE(IsOpenToOthers(NULL, 1, &running));
  EXPECT_TRUE(IsOpenToOthers(NULL, 0, &running));
  std::vector<BYTE> buffer;
  EXPECT_FALSE(IsOpenToOthers(MakeAcl({}, &buffer), 1, &running));
}

// An entry whose SID does not fit in it: the SID claims more sub-authorities
// than the entry has room for, or the entry ends inside the SID's first 8
// bytes. The bytes past the entry, still inside the list, complete a
// trusted SID (Administrators', SYSTEM's): a reading that ran past the
// entry would take it for theirs. Both count as open.
TEST(OpenToOthers, AnEntryTooSmallForItsSidIsOpen) {
  RunningUser running;
  ASSERT_EQ(0, ReadRunningUser(&running));
  struct Cut {
    const char* name;
    const char* sid;     // the whole SID that the bytes past the entry complete
    size_t kept;         // how many of its bytes are inside the entry
  };
  // S-1-5-32-544 claims two sub-authorities; the entry holds one.
  const Cut cuts[] = {
      {"claims one sub-authority more than it holds", "S-1-5-32-544", 12},
      {"ends inside the first 8 bytes", "S-1-5-18", 4},
  };
  for (const Cut& cut : cuts) {
    PSID sid = NULL;
    ASSERT_TRUE(ConvertStringSidToSidA(cut.sid, &sid)) << cut.sid;
    std::vector<BYTE> whole((BYTE*)sid, (BYTE*)sid + GetLengthSid(sid));
    LocalFree(sid);
    std::vector<BYTE> buffer;
    MakeAcl({kSystem, kAdministrators, kEveryoneReads}, &buffer);
    std::vector<BYTE> ace(sizeof(ACE_HEADER));
    const ACCESS_MASK mask = FILE_ALL_ACCESS;
    AppendBytes(&ace, &mask, sizeof mask);
    ace.insert(ace.end(), whole.begin(), whole.begin() + cut.kept);
    ACE_HEADER* header = (ACE_HEADER*)&ace[0];
    header->AceType = kAllow;
    header->AceFlags = kOICI;
    header->AceSize = (WORD)ace.size();
    buffer.insert(buffer.end(), ace.begin(), ace.end());
    buffer.insert(buffer.end(), whole.begin() + cut.kept, whole.end());
    ACL* acl = (ACL*)&buffer[0];
    acl->AclSize = (WORD)buffer.size();
    acl->AceCount = 4;
    EXPECT_TRUE(IsOpenToOthers(acl, 1, &running)) << cut.name;
  }
}
