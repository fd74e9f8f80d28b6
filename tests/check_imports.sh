#!/bin/bash
# The Windows program must run on a bare Windows: it may import only DLLs that
# Windows itself ships, never a mingw runtime DLL.
#   check_imports.sh OBJDUMP PROGRAM.exe
set -euo pipefail
dlls=$("$1" -p "$2" | sed -n 's/^[[:space:]]*DLL Name: //p')
echo "$2 imports:" $dlls
status=0
for dll in $dlls; do
  case "${dll,,}" in
    kernel32.dll | msvcrt.dll | advapi32.dll | user32.dll | ntdll.dll) ;;
    *) echo "FAIL: $dll is not a DLL Windows ships"; status=1 ;;
  esac
done
exit $status
