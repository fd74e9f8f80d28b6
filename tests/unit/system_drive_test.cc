/*
 * Checks which environment entry GetSystemDrive takes the drive from, and what it gives without
 * one; the tests share the process's environment, so each clears it first.
 */
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace {

void SetEntry(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value ? value : "");  // an empty value removes the entry
#else
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
#endif
}

void RemoveAllSpellings() {
  // Where entry names are case-sensitive, each spelling is an entry of its own, and one left
  // behind would reach the next test.
  for (const char* name :
       {"SYSTEMDRIVE", "SystemDrive", "systemdrive", "sYsTeMdRiVe", "SYSTEMDRIVEX"})
    SetEntry(name, NULL);
}

}  // namespace

TEST(GetSystemDrive, EntryNameInAnyCase) {
  RemoveAllSpellings();
  SetEntry("sYsTeMdRiVe", "Q:");
  std::string drive;
  GetSystemDrive(&drive);
  EXPECT_EQ("Q:", drive);
  RemoveAllSpellings();
}

TEST(GetSystemDrive, WithoutAnEntryThePlatformsOwn) {
  RemoveAllSpellings();
  // The old text must be replaced even when no entry is found.
  std::string drive = "stale";
  GetSystemDrive(&drive);
#ifdef _WIN32
  EXPECT_EQ("C:", drive);  // the Windows folder's drive (wine's is C:)
#else
  EXPECT_EQ("", drive);  // the root: "" + "/DORUZ"
#endif
}

TEST(GetSystemDrive, OnlyThatNameNotOneThatBeginsWithIt) {
  RemoveAllSpellings();
  std::string own;
  // Read before the longer name is set, so the expected value fits either platform.
  GetSystemDrive(&own);
  SetEntry("SYSTEMDRIVEX", "X:");
  std::string drive = "stale";
  GetSystemDrive(&drive);
  EXPECT_EQ(own, drive);
  RemoveAllSpellings();
}
