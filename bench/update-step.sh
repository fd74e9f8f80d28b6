#!/bin/sh
# The same job as doVuvidu, written by hand as a POSIX shell script: the
# comparison point for the benchmark. (It neither locks nor syncs the log.)
./setup.exe -d KORVAL9T -f
status=$?
cr=$(printf '\r')
{ IFS= read -r title; IFS= read -r version; } <version.id
title=${title%"$cr"}
version=${version%"$cr"}
now=$(date '+%H:%M:%S - %m-%d-%Y')
mkdir -p "$SYSTEMDRIVE/DORUZ"
printf '[%s]\r\nUpdate to %s at %s returns= %s \r\n\r\n' \
  "$title" "$version" "$now" "$status" >>"$SYSTEMDRIVE/DORUZ/QZ.log"
