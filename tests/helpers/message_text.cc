// Prints the sentence that Event Viewer shows for an event of a program, as
// Windows renders it from the program's message table:
//   message_text PROGRAM.exe EVENT-ID STRING...
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  HMODULE program = LoadLibraryExA(argv[1], NULL, LOAD_LIBRARY_AS_DATAFILE);
  if (!program) return 1;
  char text[2048];
  DWORD length = FormatMessageA(
      FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, program,
      strtoul(argv[2], NULL, 10), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), text,
      sizeof text, (va_list*)(argv + 3));
  if (length == 0) return 1;
  fputs(text, stdout);
  return 0;
}
