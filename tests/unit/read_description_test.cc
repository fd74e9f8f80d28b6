#include <stdio.h>

#include <string>

#include <gtest/gtest.h>

#include "updatelog/report_outcome.h"

namespace {

// Reads a description held in memory through a temporary file, as the
// program reads "version.id".
void Read(const std::string& bytes, std::string* title, std::string* version) {
  FILE* file = tmpfile();
  ASSERT_NE(nullptr, file);
  fwrite(bytes.data(), 1, bytes.size(), file);
  rewind(file);
  ReadUpdateDescription(file, title, version);
  fclose(file);
}

}  // namespace

TEST(ReadUpdateDescription, TakesTheFirstTwoLines) {
  const std::string x127(127, 'x'), y127(127, 'y');
  struct Case {
    const char* what;
    std::string bytes, title, version;
  } cases[] = {
      {"plain", "Sample update\n7.2\n", "Sample update", "7.2"},
      {"CR LF", "Sample update\r\n7.2\r\n", "Sample update", "7.2"},
      {"spaces kept", "  Sample update  \n\t7.2 \n", "  Sample update  ", "\t7.2 "},
      {"later lines ignored", "a\nb\nc\nd\n", "a", "b"},
      {"no final line feed", "a\nb", "a", "b"},
      {"lone CR kept", "a\rb\nc\r", "a\rb", "c\r"},
      {"CR CR LF keeps one", "a\r\r\nb\n", "a\r", "b"},
      {"brackets unchanged", "[x]\n]y[\n", "[x]", "]y["},
      {"empty file", "", "", ""},
      {"one line", "only\n", "only", ""},
      {"empty first line", "\n7.2\n", "", "7.2"},
      {"Ctrl-Z ends the text", "a\x1a\nb\n", "a", ""},
      {"Ctrl-Z after title", "a\n\x1a" "b\n", "a", ""},
      {"CR before Ctrl-Z", "a\r\x1a", "a\r", ""},
      {"NUL ends the value", std::string("ab\0cd\nef\0\ngh\n", 13), "ab", "ef"},
      {"exactly 127", x127 + "\n7.2\n", x127, "7.2"},
      {"long first line skipped", x127 + "zzzz\n7.2\n", x127, "7.2"},
      {"long second line cut", "a\n" + y127 + "yyy\n", "a", y127},
      {"CR LF after 127", x127 + "\r\n7.2\r\n", x127, "7.2"},
      {"invalid UTF-8 passes", "\xff\xfe\xc3\n\x80\n", "\xff\xfe\xc3", "\x80"},
  };
  for (const Case& c : cases) {
    std::string title = "stale", version = "stale";
    Read(c.bytes, &title, &version);
    EXPECT_EQ(c.title, title) << c.what;
    EXPECT_EQ(c.version, version) << c.what;
  }
}

TEST(ReadUpdateDescription, LongLinesAcrossReadChunks) {
  // Lines far longer than any buffer: the values stay at 127 characters and
  // the line ends are still found.
  std::string bytes(100000, 't');
  bytes += "\r\n";
  bytes += std::string(50000, 'v');
  bytes += "\r\nrest\n";
  std::string title, version;
  Read(bytes, &title, &version);
  EXPECT_EQ(std::string(127, 't'), title);
  EXPECT_EQ(std::string(127, 'v'), version);
}
