// The descriptor a log folder made by a run gets. Wine keeps no descriptor
// given to CreateDirectoryA, so the one the run would give is read here
// entry by entry, as Windows' own access checks would read it.
#include "platform/platform-win32.h"

#include <aclapi.h>
#include <sddl.h>

#include <string>

#include <gtest/gtest.h>

namespace {

std::string SidText(PSID sid) {
  char* text = NULL;
  if (!ConvertSidToStringSidA(sid, &text)) return "(not a SID)";
  std::string result = text;
  LocalFree(text);
  return result;
}

// The owner that this process's token gives what it makes.
std::string TokenOwnerText() {
  HANDLE token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "(no token)";
  union {
    TOKEN_OWNER owner;
    BYTE bytes[sizeof(TOKEN_OWNER) + SECURITY_MAX_SID_SIZE];
  } buffer;
  DWORD length = 0;
  BOOL got = GetTokenInformation(token, TokenOwner, &buffer, sizeof buffer, &length);
  CloseHandle(token);
  return got ? SidText(buffer.owner.Owner) : "(no owner)";
}

}  // namespace

TEST(LogFolderSecurity, OnlySystemAdministratorsAndTheMakerMayChangeIt) {
  PSECURITY_DESCRIPTOR descriptor = MakeLogFolderSecurity();
  ASSERT_NE(nullptr, descriptor);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
  // Protected: nothing comes from the drive's root, where Authenticated
  // Users may modify.
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = NULL;
  ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl != NULL);

  const std::string maker = TokenOwnerText();
  const std::string may_change[] = {"S-1-5-18", "S-1-5-32-544", maker};
  // Rights that let their holder change the folder, the log or who may.
  const ACCESS_MASK kChanging = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD | DELETE |
                                WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
  int full_control = 0, readers = 0;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* header = NULL;
    ASSERT_TRUE(GetAce(dacl, i, (void**)&header));
    ASSERT_EQ(ACCESS_ALLOWED_ACE_TYPE, header->AceType) << "entry " << i;
    ACCESS_ALLOWED_ACE* ace = (ACCESS_ALLOWED_ACE*)header;
    std::string who = SidText(&ace->SidStart);
    // Every entry reaches the log and any folder made inside.
    EXPECT_EQ(OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
              header->AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE))
        << who;
    bool trusted = who == may_change[0] || who == may_change[1] || who == may_change[2];
    if (ace->Mask & kChanging) {
      EXPECT_TRUE(trusted) << who << " may change the folder (mask 0x" << std::hex << ace->Mask
                           << ")";
      full_control += (ace->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS;
    } else {
      readers += 1;
    }
  }
  // SYSTEM, Administrators and the maker have full control, and others may
  // read.
  EXPECT_EQ(3, full_control) << maker;
  EXPECT_GE(readers, 1);
  LocalFree(descriptor);
}
