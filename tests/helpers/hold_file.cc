// Holds a file open with no sharing, as a virus scanner or an editor might:
//   hold_file PATH MILLISECONDS
// Creates "held" in the current folder once it holds the file, and lets go
// after MILLISECONDS, or sooner when a file "release" appears there.
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  HANDLE file = CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, 0, NULL,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return 1;
  FILE* held = fopen("held", "wb");
  if (held) fclose(held);
  DWORD start = GetTickCount(), hold = strtoul(argv[2], NULL, 10);
  while (GetTickCount() - start < hold &&
         GetFileAttributesA("release") == INVALID_FILE_ATTRIBUTES) {
    Sleep(20);
  }
  CloseHandle(file);
  return 0;
}
