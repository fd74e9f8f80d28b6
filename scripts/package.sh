#!/bin/bash
# Makes the release in build/packages/: the Linux .deb and .tar.gz, the
# Windows .zip (one flat doVuvidu-VERSION-win32/ folder) and .msi (with
# Debian's wixl, through scripts/make_msi.sh), and SHA256SUMS.
#
# With DOVUVIDU_SIGN_CERT (the code-signing certificate and its chain, PEM or
# DER) and DOVUVIDU_SIGN_KEY (its private key, PEM, without a passphrase) in
# the environment, the Windows program and its PowerShell scripts are signed with
# Authenticode before they are zipped and packed into the MSI, and the MSI
# is signed too; without them
# both ship unsigned. With DOVUVIDU_TIMESTAMP_URL too (an RFC 3161
# time-stamping service), both signatures are timestamped, so that they stay
# valid after the certificate expires: AppLocker and WDAC publisher rules and
# SmartScreen go on trusting a program that stays installed for years. With
# DOVUVIDU_SIGNATURES instead (a folder of detached signatures, FILE.sig,
# as scripts/verify_release.sh takes them from a published release), each
# file gets the one given: a rebuild of a signed release. They must chain to
# the system's roots, or to DOVUVIDU_CA_FILE and DOVUVIDU_TSA_CA_FILE.
#
# The same commit makes the same release, byte for byte, whoever builds it,
# where and when (signatures aside): every file is dated SOURCE_DATE_EPOCH,
# the commit's time unless the caller gives one, and the zone, the locale
# and the umask are set here. Making the MSI so needs libfaketime (Debian
# package faketime).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) ||
    { echo "package.sh: not a git checkout: give the release's date as SOURCE_DATE_EPOCH" >&2; exit 1; }
fi
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C
umask 022
# Every file of a folder dated SOURCE_DATE_EPOCH.
set_dates() { find "$1" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +; }
out=build/packages
rm -rf "$out"
mkdir -p "$out"
sign() {  # sign FILE: signed in place, timestamped when a service is named
  # osslsigncode tells a script by its name's ending: the signed copy keeps it.
  local timestamp=() signed=${1%.*}.signed.${1##*.}
  if [ -n "${DOVUVIDU_SIGNATURES:-}" ]; then
    # The signature is checked as it goes on: it must fit the file, and its
    # certificate and timestamp chain to the roots given (the system's).
    local roots=()
    [ -z "${DOVUVIDU_CA_FILE:-}" ] || roots+=(-CAfile "$DOVUVIDU_CA_FILE")
    [ -z "${DOVUVIDU_TSA_CA_FILE:-}" ] || roots+=(-TSA-CAfile "$DOVUVIDU_TSA_CA_FILE")
    osslsigncode attach-signature -sigin "$DOVUVIDU_SIGNATURES/$(basename "$1").sig" "${roots[@]}" \
      -in "$1" -out "$signed" >/dev/null ||
      { echo "the signature given for $(basename "$1") does not fit the rebuilt file" >&2; exit 1; }
  else
    [ -z "${DOVUVIDU_TIMESTAMP_URL:-}" ] || timestamp=(-ts "$DOVUVIDU_TIMESTAMP_URL")
    osslsigncode sign -certs "$DOVUVIDU_SIGN_CERT" -key "$DOVUVIDU_SIGN_KEY" \
      -h sha256 -n doVuvidu "${timestamp[@]}" -in "$1" -out "$signed" >/dev/null
  fi
  mv "$signed" "$1"
}
signing() { [ -n "${DOVUVIDU_SIGNATURES:-}${DOVUVIDU_SIGN_CERT:-}${DOVUVIDU_SIGN_KEY:-}" ]; }

# ---- Linux ---------------------------------------------------------------------
cmake --preset native >/dev/null
cmake --build --preset native -j "$jobs" >/dev/null
# The release carries the fleet report, which needs libsystemd to build.
[ -x build/native/doVuvidu-report ] ||
  { echo "the release needs doVuvidu-report, built only with libsystemd (Debian package libsystemd-dev)" >&2; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/native/CMakeCache.txt)
# The .deb by CPack, which dates its entries SOURCE_DATE_EPOCH and gives
# them to root; the .tar.gz by tar, in name order, likewise.
(cd build/native && cpack -G DEB -B . >/dev/null)
cp build/native/dovuvidu_*.deb "$out/"
linux=doVuvidu-$version-Linux
rm -rf build/native/stage
cmake --install build/native --prefix "build/native/stage/$linux" --strip >/dev/null
set_dates build/native/stage
tar --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner --format=gnu \
  -C build/native/stage -cf - "$linux" | gzip -9n >"$out/$linux.tar.gz"

# ---- Windows ---------------------------------------------------------------------
cmake --preset win32 >/dev/null
cmake --build --preset win32 --target doVuvidu doVuvidu-report -j "$jobs" >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/win32/CMakeCache.txt)
name=doVuvidu-$version-win32
stage=build/win32/stage
rm -rf "$stage"
cmake --install build/win32 --prefix "$stage/$name" >/dev/null
exe=$stage/$name/doVuvidu.exe
# Every PowerShell script the install put beside the program.
scripts=()
for script in "$stage/$name"/*.ps1; do scripts+=("$(basename "$script")"); done
if signing; then
  if [ -z "${DOVUVIDU_SIGNATURES:-}" ]; then
    : "${DOVUVIDU_SIGN_CERT:?names no certificate, while DOVUVIDU_SIGN_KEY is set}"
    : "${DOVUVIDU_SIGN_KEY:?names no key, while DOVUVIDU_SIGN_CERT is set}"
  fi
  command -v osslsigncode >/dev/null ||
    { echo "signing needs osslsigncode (Debian package osslsigncode)" >&2; exit 1; }
  sign "$exe"
  sign "$stage/$name/doVuvidu-report.exe"
  # The scripts too, so that an AllSigned policy, AppLocker or WDAC lets
  # them run; a .cmd cannot carry a signature.
  for script in "${scripts[@]}"; do sign "$stage/$name/$script"; done
  echo "signed $name/doVuvidu.exe, doVuvidu-report.exe and ${scripts[*]}${DOVUVIDU_TIMESTAMP_URL:+, timestamped}"
else
  echo "DOVUVIDU_SIGN_CERT and DOVUVIDU_SIGN_KEY are not set: doVuvidu.exe, doVuvidu-report.exe and ${scripts[*]} are not signed"
fi
set_dates "$stage"
python3 scripts/make_zip.py "$stage/$name" "$out/$name.zip"

vendor=$(sed -n 's/^set(DOVUVIDU_VENDOR "\(.*\)")$/\1/p' CMakeLists.txt)
bash scripts/make_msi.sh "$stage/$name" "$version" "$vendor" "$out/$name.msi"
if signing; then
  sign "$out/$name.msi"
  echo "signed $name.msi${DOVUVIDU_TIMESTAMP_URL:+, timestamped}"
fi

(cd "$out" && sha256sum -- *.deb *.tar.gz *.zip *.msi >SHA256SUMS)
ls -1 "$out"
