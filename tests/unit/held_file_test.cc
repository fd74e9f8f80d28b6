// What the Windows program does about files that others are in the way of:
// Windows answers that wine never gives (an oplock being broken, a mapped
// file), fed to the decisions directly.
#include "platform/platform-win32.h"

#include <gtest/gtest.h>

namespace {

const NTSTATUS kSuccess = 0;
const NTSTATUS kOplockBreakInProgress = (NTSTATUS)0x00000108L;
const NTSTATUS kSharingViolation = (NTSTATUS)0xC0000043L;
const NTSTATUS kFileLockConflict = (NTSTATUS)0xC0000054L;
const NTSTATUS kDeletePending = (NTSTATUS)0xC0000056L;
const NTSTATUS kAccessDenied = (NTSTATUS)0xC0000022L;
const NTSTATUS kNameNotFound = (NTSTATUS)0xC0000034L;
const NTSTATUS kFileIsADirectory = (NTSTATUS)0xC00000BAL;
const NTSTATUS kFileCreated = (NTSTATUS)0x00000000L;

}  // namespace

TEST(DecideHeldOpen, HeldFilesAreWaitedForUpToTheBound) {
  struct Case {
    const char* what;
    NTSTATUS status;
    DWORD elapsed;
    int decision;
  } cases[] = {
      {"opened", kSuccess, 0, kHeldOpened},
      {"made", kFileCreated, 2999, kHeldOpened},
      // An oplock being broken returns a handle at once with
      // FILE_COMPLETE_IF_OPLOCKED: not opened, but tried again.
      {"oplock break, early", kOplockBreakInProgress, 0, kHeldRetry},
      {"oplock break, late", kOplockBreakInProgress, 2999, kHeldRetry},
      {"oplock break, past the bound", kOplockBreakInProgress, 3000, kHeldGiveUp},
      {"sharing violation", kSharingViolation, 100, kHeldRetry},
      {"sharing violation, past the bound", kSharingViolation, 3500, kHeldGiveUp},
      {"lock conflict", kFileLockConflict, 100, kHeldRetry},
      {"delete pending", kDeletePending, 100, kHeldRetry},
      {"access denied", kAccessDenied, 0, kHeldGiveUp},
      {"not found", kNameNotFound, 0, kHeldGiveUp},
      {"a folder", kFileIsADirectory, 0, kHeldGiveUp},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.decision, DecideHeldOpen(c.status, c.elapsed)) << c.what;
  }
}

TEST(DecideHeldTruncate, MappedFilesAreWaitedForUpToTheBound) {
  struct Case {
    const char* what;
    DWORD error;
    DWORD elapsed;
    int decision;
  } cases[] = {
      {"cut", ERROR_SUCCESS, 0, kHeldOpened},
      {"mapped by another program", ERROR_USER_MAPPED_FILE, 0, kHeldRetry},
      {"mapped, late", ERROR_USER_MAPPED_FILE, 2999, kHeldRetry},
      {"mapped, past the bound", ERROR_USER_MAPPED_FILE, 3000, kHeldGiveUp},
      {"disk error", ERROR_CRC, 0, kHeldGiveUp},
      {"access denied", ERROR_ACCESS_DENIED, 0, kHeldGiveUp},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.decision, DecideHeldTruncate(c.error, c.elapsed)) << c.what;
  }
}
