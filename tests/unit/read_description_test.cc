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
      {"lone CR after a NUL", std::string("ab\0c\rd\nv\n", 10), "ab", "v"},
      {"final CR after a NUL", std::string("a\nb\0\r", 5), "a", "b"},
      {"lone CR as the 128th", x127 + "\rq\n7.2\n", x127, "7.2"},
      {"final CR as the 128th", "a\n" + y127 + "\r", "a", y127},
  };
  for (const Case& c : cases) {
    std::string title = "stale", version = "stale";
    Read(c.bytes, &title, &version);
    EXPECT_EQ(c.title, title) << c.what;
    EXPECT_EQ(c.version, version) << c.what;
  }
}

TEST(ReadUpdateDescription, LineEndOnAReadChunksEdge) {
  // The reader takes 16 KiB at a time: a line end on the last byte of a
  // chunk, or a CR LF split across two chunks, is still one line end.
  const size_t kChunk = 16384;
  struct Case {
    size_t title_length;
    const char* line_end;
  } cases[] = {{kChunk - 2, "\r\n"}, {kChunk - 1, "\n"}, {kChunk - 1, "\r\n"}};
  for (const Case& c : cases) {
    std::string title, version;
    Read(std::string(c.title_length, 't') + c.line_end + "7.2\r\n", &title, &version);
    EXPECT_EQ(std::string(127, 't'), title) << c.title_length;
    EXPECT_EQ("7.2", version) << c.title_length;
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
