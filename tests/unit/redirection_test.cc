// Which reparse points the log's folder and file are refused for.
#include "platform/platform-win32.h"

#include <gtest/gtest.h>

TEST(Redirection, OnlyNameSurrogatesLeadElsewhere) {
  struct Case {
    DWORD attributes, tag;
    int redirects;
  } cases[] = {
      {FILE_ATTRIBUTE_DIRECTORY, 0, 0},                                        // a plain folder
      {FILE_ATTRIBUTE_NORMAL, 0, 0},                                           // a plain file
      {FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, 0xA0000003, 1},  // junction
      {FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, 0xA000000C, 1},  // symbolic link
      {FILE_ATTRIBUTE_REPARSE_POINT, 0xA000000C, 1},                           // file link
      {FILE_ATTRIBUTE_REPARSE_POINT, 0xA000001D, 1},                           // WSL link
      {FILE_ATTRIBUTE_REPARSE_POINT, 0x80000013, 0},                           // deduplicated
      {FILE_ATTRIBUTE_REPARSE_POINT, 0x80000017, 0},                           // WOF-compressed
      {FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, 0x9000001A, 0},  // cloud folder
      {FILE_ATTRIBUTE_REPARSE_POINT, 0x9000601A, 0},                           // cloud file
      {FILE_ATTRIBUTE_DIRECTORY, 0xA0000003, 0},  // a tag without the attribute is no reparse point
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.redirects, IsRedirection(c.attributes, c.tag) ? 1 : 0)
        << std::hex << "attributes 0x" << c.attributes << ", tag 0x" << c.tag;
  }
}
