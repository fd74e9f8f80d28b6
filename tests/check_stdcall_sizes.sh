#!/bin/bash
# A skipped call is popped by the 32-bit fault injector as its argument
# kinds say: 4 bytes an argument, for every watched function that the
# callee pops (stdcall). Windows' i686 import libraries name each such
# function with the bytes it pops (_CloseHandle@4): the two must agree, or a
# skip leaves the program's stack askew.
#   check_stdcall_sizes.sh NM fault_inject.c IMPORT_LIBRARY...
set -euo pipefail
nm=$1 source=$2
shift 2
symbols=$(for library in "$@"; do "$nm" "$library" 2>/dev/null; done |
          sed -n 's/^[0-9a-f]* T _\([A-Za-z0-9_]*\)@\([0-9]*\)$/\1 \2/p' | sort -u)
status=0 checked=0
while read -r name args cdecl; do
  [ "$cdecl" = 0 ] || continue
  popped=$(awk -v n="$name" '$1 == n { print $2; exit }' <<<"$symbols")
  if [ -z "$popped" ]; then
    echo "FAIL: $name is in no import library given ($*)"
    status=1
  elif [ "$popped" != $((4 * ${#args})) ]; then
    echo "FAIL: $name pops $popped bytes; the injector's table gives it ${#args} arguments ($args)"
    status=1
  fi
  checked=$((checked + 1))
done < <(sed -n 's/^ *{"\([A-Za-z0-9_]*\)", "\([a-zA-Z]*\)", '"'"'.'"'"', \([01]\)},$/\1 \2 \3/p' "$source")
[ "$checked" -gt 0 ] || { echo "FAIL: no watched function found in $source"; exit 1; }
[ "$status" = 1 ] || echo "the $checked stdcall functions the injector watches pop what its table says"
exit $status
