#!/bin/bash
# The Windows program must run on a bare Windows: it may import only DLLs that
# Windows itself ships, never a mingw runtime DLL. It is marked
# terminal-server aware, so that on a Remote Desktop session host Windows
# gives it the system's Windows folder rather than a per-user one.
#   check_imports.sh OBJDUMP PROGRAM.exe [DLL...]
# The DLLs named after the program are the other Windows DLLs it may import
# (the report, the Event Log API's wevtapi.dll).
set -euo pipefail
allowed=" ${*:3} "
allowed=${allowed,,}
dlls=$("$1" -p "$2" | sed -n 's/^[[:space:]]*DLL Name: //p')
echo "$2 imports:" $dlls
status=0
for dll in $dlls; do
  case "${dll,,}" in
    kernel32.dll | msvcrt.dll | advapi32.dll | user32.dll | ntdll.dll) ;;
    *)
      if [[ $allowed == *" ${dll,,} "* ]]; then continue; fi
      echo "FAIL: $dll is not a DLL Windows ships"; status=1 ;;
  esac
done
headers=$("$1" -p "$2")
if ! grep -q 'TERMINAL_SERVICE_AWARE' <<<"$headers"; then
  echo "FAIL: not marked terminal-server aware (link with --tsaware)"
  status=1
fi
exit $status
