/*
 * Checks row by row the text FormatTriplet gives for times and dates.
 */
#include <gtest/gtest.h>

#include "updatelog/report_outcome.h"

TEST(FormatTriplet, RendersTimeAndDate) {
  // A date's third number is not padded or cut: 999 stays three digits, 10000 five.
  struct Case {
    int first, second, third, is_date;
    const char* text;
  } cases[] = {
      {9, 5, 7, 0, "09:05:07"},
      {0, 0, 0, 0, "00:00:00"},
      {23, 59, 59, 0, "23:59:59"},
      {6, 4, 2026, 1, "06-04-2026"},
      {12, 31, 999, 1, "12-31-999"},
      {1, 1, 10000, 1, "01-01-10000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.text, FormatTriplet(c.first, c.second, c.third, c.is_date));
  }
}
