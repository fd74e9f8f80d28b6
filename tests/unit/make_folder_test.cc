/*
 * Checks MakeFolder's return value and its made flag against real folders under the working
 * directory.
 */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"

// A folder made, then found already there, and one whose parent is missing.
TEST(MakeFolder, MadeThenThereThenImpossible) {
  char name[64];
  // Seconds in the name keep an earlier run's leftover folder from turning the first made into 0.
  snprintf(name, sizeof name, "make-folder-test-%ld", (long)time(NULL));
  std::string folder = name;
  // Neither expected value, so an unset flag fails.
  int made = -1;
  ASSERT_EQ(0, MakeFolder(folder.c_str(), &made));
  EXPECT_EQ(1, made);
  EXPECT_EQ(0, MakeFolder(folder.c_str(), &made));
  EXPECT_EQ(0, made);
  std::string orphan = folder + kPathSeparator + "missing" + kPathSeparator + "child";
  EXPECT_EQ(1, MakeFolder(orphan.c_str(), &made));
  EXPECT_EQ(0, made);
  rmdir(folder.c_str());
}
