// Prints what Windows reads from a program's version resource:
//   version_info PROGRAM
// One "Name=Value" line for each string of the US English block, then
// "Fixed=a.b.c.d" for the fixed file version.
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeA(argv[1], &ignored);
  if (size == 0) return 1;
  void* data = malloc(size);
  if (!data || !GetFileVersionInfoA(argv[1], 0, size, data)) return 1;
  static const char* kNames[] = {"CompanyName",      "FileDescription", "FileVersion",
                                 "InternalName",     "LegalCopyright",  "OriginalFilename",
                                 "ProductName",      "ProductVersion"};
  for (const char* name : kNames) {
    char path[128];
    snprintf(path, sizeof path, "\\StringFileInfo\\040904B0\\%s", name);
    char* value = NULL;
    UINT length = 0;
    if (VerQueryValueA(data, path, (void**)&value, &length) && value)
      printf("%s=%s\n", name, value);
  }
  VS_FIXEDFILEINFO* fixed = NULL;
  UINT length = 0;
  if (VerQueryValueA(data, "\\", (void**)&fixed, &length) && fixed)
    printf("Fixed=%lu.%lu.%lu.%lu\n", (unsigned long)HIWORD(fixed->dwFileVersionMS),
           (unsigned long)LOWORD(fixed->dwFileVersionMS),
           (unsigned long)HIWORD(fixed->dwFileVersionLS),
           (unsigned long)LOWORD(fixed->dwFileVersionLS));
  free(data);
  return 0;
}
