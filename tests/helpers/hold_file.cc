// Holds a file as another program might:
//   hold_file PATH MILLISECONDS         open with no sharing (a virus scanner)
//   hold_file --lock PATH MILLISECONDS  open for reading only, shared, and take
//                                       a shared lock on the log's lock byte
//   hold_file --write PATH MILLISECONDS open for writing, shared for reading
//                                       only (an editor, a build writing it)
// Creates "held" in the current folder once it holds the file, and lets go
// after MILLISECONDS, or sooner when a file "release" appears there.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

int main(int argc, char** argv) {
  int option = argc == 4 && argv[1][0] == '-';
  int lock = option && strcmp(argv[1], "--lock") == 0;
  int write = option && strcmp(argv[1], "--write") == 0;
  if (argc != 3 + option || option != (lock || write)) return 2;
  const char* path = argv[1 + option];
  HANDLE file = lock    ? CreateFileA(path, GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL)
                : write ? CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, NULL)
                        : CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return 1;
  if (lock) {
    // The byte that doVuvidu locks to keep its runs apart.
    OVERLAPPED range;
    memset(&range, 0, sizeof range);
    range.Offset = 0xFFFFFFFEu;
    range.OffsetHigh = 0x3FFFFFFFu;
    if (!LockFileEx(file, 0, 0, 1, 0, &range)) return 1;
  }
  FILE* held = fopen("held", "wb");
  if (held) fclose(held);
  DWORD start = GetTickCount(), hold = strtoul(argv[2 + option], NULL, 10);
  while (GetTickCount() - start < hold &&
         GetFileAttributesA("release") == INVALID_FILE_ATTRIBUTES) {
    Sleep(20);
  }
  CloseHandle(file);
  return 0;
}
