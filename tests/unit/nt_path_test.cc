// The NT names that the log's paths are opened by: a system drive given as
// a share (which wine has none of to show) goes through the UNC prefix.
#include "platform/platform-win32.h"

#include <gtest/gtest.h>

TEST(MakeNtPath, DrivesSharesAndDevicePaths) {
  struct Case {
    const char* path;
    const wchar_t* nt;
  } cases[] = {
      {"C:\\DORUZ", L"\\??\\C:\\DORUZ"},
      {"C:\\DORUZ\\QZ.log", L"\\??\\C:\\DORUZ\\QZ.log"},
      {"\\\\server\\share\\DORUZ", L"\\??\\UNC\\server\\share\\DORUZ"},
      {"\\\\?\\C:\\DORUZ", L"\\??\\C:\\DORUZ"},
      {"\\\\.\\C:\\DORUZ", L"\\??\\C:\\DORUZ"},
      {"C:\\a\\..\\DORUZ", L"\\??\\C:\\DORUZ"},
  };
  for (const Case& c : cases) {
    std::wstring nt;
    ASSERT_EQ(0, MakeNtPath(c.path, &nt)) << c.path;
    EXPECT_EQ(std::wstring(c.nt), nt) << c.path;
  }
}
