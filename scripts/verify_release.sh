#!/bin/bash
# Verifies a published release against this checkout's source: rebuilds it
# with scripts/package.sh, each signed file given the signature the release
# carries (detached from it with osslsigncode), and checks the rebuild's
# files against the release's SHA256SUMS. The signatures cannot be made
# without the key, but they can be moved: a rebuild that carries them is the
# release byte for byte only if what they were made over is the same.
#   verify_release.sh RELEASE_FOLDER
# Check out the release's commit first; SOURCE_DATE_EPOCH is its time, as
# package.sh takes it. Needs what package.sh needs, and osslsigncode for a
# signed release; its signatures must chain to the system's roots, or to
# DOVUVIDU_CA_FILE (and its timestamps to DOVUVIDU_TSA_CA_FILE). Exit 0
# when every file matches.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: verify_release.sh RELEASE_FOLDER" >&2; exit 2; }
release=$(realpath "$1")
cd "$(dirname "$0")/.."
[ -f "$release/SHA256SUMS" ] || { echo "no SHA256SUMS in $release" >&2; exit 1; }
(cd "$release" && sha256sum --quiet -c SHA256SUMS) || { echo "the release's own files do not match its SHA256SUMS" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/dovuvidu-verify.XXXXXX")
trap 'rm -rf "$work"' EXIT

zip=$(echo "$release"/doVuvidu-*-win32.zip)
msi=$(echo "$release"/doVuvidu-*-win32.msi)
name=$(basename "$zip" .zip)
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$zip" "$work/zip"
signatures=$work/signatures
mkdir "$signatures"
for file in "$work/zip/$name/"*.exe "$work/zip/$name/"*.ps1 "$msi"; do
  if osslsigncode extract-signature -in "$file" -out "$signatures/$(basename "$file").sig" >/dev/null 2>&1; then
    echo "$(basename "$file"): signed; its signature goes on the rebuild's"
  else
    rm -f "$signatures/$(basename "$file").sig"
  fi
done
if [ -n "$(ls "$signatures")" ]; then
  DOVUVIDU_SIGNATURES=$signatures env -u DOVUVIDU_SIGN_CERT -u DOVUVIDU_SIGN_KEY bash scripts/package.sh >"$work/build.log" 2>&1 ||
    { cat "$work/build.log"; exit 1; }
else
  env -u DOVUVIDU_SIGN_CERT -u DOVUVIDU_SIGN_KEY bash scripts/package.sh >"$work/build.log" 2>&1 ||
    { cat "$work/build.log"; exit 1; }
fi
if (cd build/packages && sha256sum -c "$release/SHA256SUMS"); then
  echo "the release rebuilds from this source to the same bytes"
else
  echo "the release does not rebuild from this source to the same bytes; diffoscope shows how:" >&2
  echo "  diffoscope $release/FILE build/packages/FILE" >&2
  exit 1
fi
