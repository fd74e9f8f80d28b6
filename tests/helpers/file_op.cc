// Does one thing to a file or folder, as another program might, and exits 0
// when it worked or with the Windows error code when it did not:
//   file_op move FROM TO   MoveFileA
//   file_op delete PATH    DeleteFileA
//   file_op open-delete PATH  open a file or folder with delete access, as a
//                             rename or delete does first
#include <string.h>
#include <windows.h>

int main(int argc, char** argv) {
  BOOL done = FALSE;
  if (argc == 4 && strcmp(argv[1], "move") == 0) {
    done = MoveFileA(argv[2], argv[3]);
  } else if (argc == 3 && strcmp(argv[1], "delete") == 0) {
    done = DeleteFileA(argv[2]);
  } else if (argc == 3 && strcmp(argv[1], "open-delete") == 0) {
    HANDLE file = CreateFileA(argv[2], DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              NULL, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    done = file != INVALID_HANDLE_VALUE;
    if (done) CloseHandle(file);
  } else {
    return 2000;
  }
  return done ? 0 : (int)GetLastError();
}
