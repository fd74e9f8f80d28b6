/*
 * Pins the exact text of FormatUpdateRecord's record, down to the spaces and the CR LF that ends
 * each line, for plain values, extreme statuses and the longest title and version.
 */
#include <gtest/gtest.h>

#include <string>

#include "updatelog/update_log.h"

TEST(FormatUpdateRecord, ThreeLinesWithCrLf) {
  EXPECT_EQ(
      "[Sample update]\r\n"
      "Update to 7.2 at 09:05:07 - 06-04-2026 returns= 0 \r\n"
      "\r\n",
      FormatUpdateRecord("Sample update", "7.2", 0, "09:05:07", "06-04-2026"));
}

TEST(FormatUpdateRecord, StatusInSignedDecimal) {
  struct Case {
    int status;
    const char* text;
  } cases[] = {
      {2, "returns= 2 "},
      {255, "returns= 255 "},
      {193, "returns= 193 "},
      {-1073741819, "returns= -1073741819 "},  // 0xC0000005
      {-2147483647 - 1, "returns= -2147483648 "},
      {2147483647, "returns= 2147483647 "},
  };
  for (const Case& c : cases) {
    std::string record = FormatUpdateRecord("t", "v", c.status, "00:00:00", "01-01-2026");
    // With CR LF added, the match also proves that one space and nothing more follows the number.
    EXPECT_NE(std::string::npos, record.find(std::string(c.text) + "\r\n")) << record;
  }
}

TEST(FormatUpdateRecord, LongValuesWrittenWhole) {
  // Values at their 127-character limit make lines past the old 128-byte
  // buffers; nothing may be cut.
  std::string title(127, 'T'), version(127, 'V');
  // The title line comes to 129 characters and the update line to 10 + 127 + 38 = 175, before
  // their CR LF.
  std::string record =
      FormatUpdateRecord(title.c_str(), version.c_str(), -1, "23:59:59", "12-31-2026");
  EXPECT_EQ("[" + title + "]\r\nUpdate to " + version +
                " at 23:59:59 - 12-31-2026 returns= -1 \r\n\r\n",
            record);
}
