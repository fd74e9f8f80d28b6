// The event is published on a thread waited for at most a bound: a hung
// Event Log service, which wine cannot show, never holds up the exit.
#include "platform/platform-win32.h"

#include <gtest/gtest.h>

namespace {

DWORD WINAPI Hang(void* data) {
  Sleep(*(DWORD*)data);
  return 0;
}

}  // namespace

TEST(RunWithinBound, AWorkThatHangsIsLeftAfterTheBound) {
  static DWORD hang = 20000;
  DWORD start = GetTickCount();
  EXPECT_EQ(1, RunWithinBound(Hang, &hang, 300));
  DWORD waited = GetTickCount() - start;
  EXPECT_GE(waited, 250u);
  EXPECT_LT(waited, 10000u);
}

TEST(RunWithinBound, AWorkThatEndsIsWaitedFor) {
  static DWORD quick = 10;
  EXPECT_EQ(0, RunWithinBound(Hang, &quick, 5000));
}
