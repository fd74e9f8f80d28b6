// The security descriptor that a log folder made by a run gets, as SDDL:
// wine does not keep a descriptor given to CreateDirectoryA, so it is
// checked here, converted back to text by Windows' own functions.
#include "platform/platform-win32.h"

#include <sddl.h>

#include <string>

#include <gtest/gtest.h>

namespace {

// The descriptor as Windows writes it back: what Event Viewer's and
// icacls' readers would see.
std::string ReadBackDacl(PSECURITY_DESCRIPTOR descriptor) {
  char* text = NULL;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorA(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, NULL)) {
    return "(cannot convert)";
  }
  std::string sddl = text;
  LocalFree(text);
  return sddl;
}

std::string ReadBack(const std::string& sddl) {
  PSECURITY_DESCRIPTOR descriptor = NULL;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, NULL)) {
    return "(cannot build)";
  }
  std::string dacl = ReadBackDacl(descriptor);
  LocalFree(descriptor);
  return dacl;
}

}  // namespace

TEST(LogFolderSecurity, MakerSystemAndAdministratorsWriteEveryoneElseReads) {
  // Protected (P): nothing is inherited from the drive's root, where
  // Authenticated Users may modify. Every entry is inherited by the files
  // and folders made inside (OICI), so the log gets the same.
  const std::string maker = "S-1-5-21-1000-2000-3000-1001";
  EXPECT_EQ("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + maker +
                ")(A;OICI;0x1200a9;;;WD)",
            ReadBack(FormatLogFolderSddl(maker.c_str())));
}

TEST(LogFolderSecurity, ForTheUserThisProcessRunsAs) {
  PSECURITY_DESCRIPTOR descriptor = MakeLogFolderSecurity();
  ASSERT_NE(nullptr, descriptor);
  std::string dacl = ReadBackDacl(descriptor);
  LocalFree(descriptor);
  EXPECT_EQ(0u, dacl.find("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-")) << dacl;
  EXPECT_NE(std::string::npos, dacl.find(")(A;OICI;0x1200a9;;;WD)")) << dacl;
}
