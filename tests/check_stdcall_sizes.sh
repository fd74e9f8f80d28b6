#!/bin/bash
# A skipped call is popped by the 32-bit fault injector as its table says:
# 4 bytes an argument for every watched function that the callee pops
# (stdcall), nothing for one the caller pops (cdecl). Windows' i686 import
# libraries name each stdcall function with the bytes it pops
# (_CloseHandle@4), and a cdecl one without (_getenv): the table must agree
# with them row by row, or a skip leaves the program's stack askew. Every
# row of the table is read, or the check fails.
#   check_stdcall_sizes.sh NM fault_inject.c IMPORT_LIBRARY...
set -euo pipefail
nm=$1 source=$2
shift 2
names=$(for library in "$@"; do "$nm" "$library" 2>/dev/null; done |
        sed -n 's/^[0-9a-f]* T _\([A-Za-z0-9_]*\)\(@[0-9]*\)\{0,1\}$/\1\2/p' | sort -u)
# The table's rows, counted apart from the pattern that reads them: every
# line between its opening and closing brace.
table=$(sed -n '/^static const Watched kWatched\[\] = {$/,/^};$/p' "$source" | sed '1d;$d')
rows=$(grep -c . <<<"$table" || true)
status=0 checked=0
while read -r name args cdecl; do
  checked=$((checked + 1))
  decorated=$(grep -E "^$name@[0-9]+$" <<<"$names" | head -n 1 || true)
  if [ "$cdecl" = 1 ]; then
    if [ -n "$decorated" ]; then
      echo "FAIL: $name is marked cdecl, but the import libraries name it $decorated: the callee pops its arguments"
      status=1
    elif ! grep -qx "$name" <<<"$names"; then
      echo "FAIL: $name is in no import library given ($*)"
      status=1
    fi
  elif [ -z "$decorated" ]; then
    echo "FAIL: $name is marked stdcall, and no import library given names it with what it pops ($*)"
    status=1
  elif [ "${decorated#*@}" != $((4 * ${#args})) ]; then
    echo "FAIL: $name pops ${decorated#*@} bytes; the injector's table gives it ${#args} arguments ($args)"
    status=1
  fi
done < <(sed -n 's/^ *{"\([A-Za-z0-9_]*\)", "\([a-zA-Z]*\)", '"'"'.'"'"', \([01]\)},$/\1 \2 \3/p' <<<"$table")
[ "$rows" -gt 0 ] || { echo "FAIL: no table of watched functions in $source"; exit 1; }
if [ "$checked" != "$rows" ]; then
  echo "FAIL: the table has $rows rows and $checked were read; these were not:"
  grep -v -E '^ *\{"[A-Za-z0-9_]*", "[a-zA-Z]*", '"'"'.'"'"', [01]\},$' <<<"$table"
  exit 1
fi
[ "$status" = 1 ] || echo "the $checked functions the injector watches pop what its table says"
exit $status
