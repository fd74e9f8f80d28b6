#!/bin/bash
# Checks the release that scripts/package.sh made, as each ecosystem would:
# the checksums, lintian on the .deb, the .deb installed into a scratch root
# and run through one update step, its manual page, the .tar.gz's layout, and
# the Windows zip's flat layout and, given the certificate, its signature
# (and, given the time-stamping service's certificate, its timestamp).
#   package_test.sh PACKAGES_FOLDER EXAMPLE_FOLDER [CERTIFICATE.pem [TSA.pem]]
set -euo pipefail
packages=$(realpath "$1")
example=$(realpath "$2")
certificate=${3:+$(realpath "$3")}
tsa_certificate=${4:+$(realpath "$4")}
here=$(cd "$(dirname "$0")" && pwd)
root=$(mktemp -d "${TMPDIR:-/tmp}/dovuvidu-packages.XXXXXX")
trap 'rm -rf "$root"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

(cd "$packages" && sha256sum --quiet -c SHA256SUMS) || fail "checksums"
echo "SHA256SUMS: every package matches"

# ---- The .deb ------------------------------------------------------------------
deb=$(echo "$packages"/dovuvidu_*.deb)
# One lintian run, with every tag down to pedantic ones: errors and warnings
# fail, and so does any hardening tag (lintian reports a missing hardening
# flag only as information).
echo "lintian:"
lintian --display-info --pedantic "$deb" >"$root/lintian" 2>&1 || true
grep -v 'running with root privileges' "$root/lintian" || true
! grep -qE '^[EW]: ' "$root/lintian" || fail "lintian reports errors or warnings"
! grep -q 'hardening-' "$root/lintian" || fail "built without Debian's hardening: $(grep 'hardening-' "$root/lintian")"
[ "$(dpkg-deb -f "$deb" Package)" = dovuvidu ] || fail "package name"
dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "no worked-out dependencies"
dpkg-deb -f "$deb" Depends | grep -q libsystemd0 || fail "no libsystemd0 among the dependencies, which doVuvidu-report needs"
dpkg -x "$deb" "$root/installed"
program=$root/installed/usr/bin/doVuvidu
[ -x "$program" ] || fail "no usr/bin/doVuvidu in the package"
for doc in README.md admin-guide.md copyright changelog.gz examples/upload-guard.nft examples/collector-guard.nft; do
  [ -f "$root/installed/usr/share/doc/dovuvidu/$doc" ] || fail "no $doc"
done
for installed in doVuvidu-step doVuvidu-detect doVuvidu-report; do
  [ -x "$root/installed/usr/bin/$installed" ] || fail "no usr/bin/$installed in the package"
done
cmp -s "$root/installed/etc/logrotate.d/dovuvidu" "$here/../../packaging/debian/logrotate" ||
  fail "no /etc/logrotate.d/dovuvidu in the package"
dpkg-deb --ctrl-tarfile "$deb" | tar -xOf - ./conffiles | grep -qx /etc/logrotate.d/dovuvidu ||
  fail "/etc/logrotate.d/dovuvidu is not a conffile"
for page in "$root"/installed/usr/share/man/man1/{doVuvidu,doVuvidu-step,doVuvidu-detect,doVuvidu-report}.1.gz; do
  [ -f "$page" ] || fail "no manual page $(basename "$page")"
  # Every message but a page it refers to that this machine has not
  # installed (the package's own pages among them).
  lint=$(mandoc -T lint -W all "$page" 2>&1 | grep -v -e 'referenced manual not found' -e 'outdated mandoc.db' || true)
  [ -z "$lint" ] || fail "mandoc finds fault with $(basename "$page"): $lint"
  warnings=$(zcat "$page" | groff -ww -z -mdoc 2>&1)
  [ -z "$warnings" ] || fail "groff warns about $(basename "$page"): $warnings"
done

mkdir "$root/work" "$root/drive"
cp -p "$example/version.id" "$example/setup.exe" "$root/work/"
(cd "$root/work" && SYSTEMDRIVE="$root/drive" "$program") >/dev/null
grep -a -q '^\[Sample update\]' "$root/drive/DORUZ/QZ.log" &&
  grep -a -q '^Update to 7.2 at .* returns= 0 ' "$root/drive/DORUZ/QZ.log" ||
  fail "no record from the installed program"
echo "the installed package ran an update step"
SYSTEMDRIVE="$root/drive" "$root/installed/usr/bin/doVuvidu-detect" --title "Sample update" --version 7.2 >/dev/null ||
  fail "the installed doVuvidu-detect did not detect the update step's record"
! SYSTEMDRIVE="$root/drive" "$root/installed/usr/bin/doVuvidu-detect" --title "Sample update" --version 7.3 >/dev/null ||
  fail "the installed doVuvidu-detect detected an update that never ran"
echo "the installed doVuvidu-detect found the step's record"
# The administrator's guide's Linux step, as a script in the update's folder,
# started from elsewhere, with the package's programs on PATH: it ends with
# the installer's status, from the record (there is no journal here).
python3 "$(dirname "$0")/guide_block.py" "$(dirname "$0")/../../doc/admin-guide.md" \
  'On Linux, from a shell script in the update package' >"$root/work/step.sh"
printf '#!/bin/sh\nexit 3\n' >"$root/work/setup.exe"
status=0
(cd / && PATH="$root/installed/usr/bin:$PATH" SYSTEMDRIVE="$root/drive" sh "$root/work/step.sh") \
  >"$root/step.out" || status=$?
[ "$status" = 3 ] && tail -n 1 "$root/step.out" | grep -qx 'doVuvidu-step: the installer returned 3 (record in .*); exit 3' ||
  fail "the guide's Linux step ended $status for an installer that returned 3: $(cat "$root/step.out")"
[ "$(grep -a -c '^\[Sample update\]' "$root/drive/DORUZ/QZ.log")" = 2 ] || fail "the guide's Linux step made no record"
echo "the guide's Linux step ran an update step and ended with the installer's 3"

# ---- The .tar.gz ---------------------------------------------------------------
listing=$(tar -tzf "$packages"/doVuvidu-*.tar.gz)
for file in bin/doVuvidu bin/doVuvidu-step bin/doVuvidu-detect bin/doVuvidu-report share/man/man1/doVuvidu.1.gz \
            share/man/man1/doVuvidu-step.1.gz share/man/man1/doVuvidu-detect.1.gz \
            share/man/man1/doVuvidu-report.1.gz etc/logrotate.d/dovuvidu; do
  grep -q "^doVuvidu-[^/]*-Linux/$file\$" <<<"$listing" || fail "tar.gz: no $file"
done

# ---- The Windows zip -------------------------------------------------------------
zip=$(echo "$packages"/doVuvidu-*-win32.zip)
name=$(basename "$zip" .zip)
echo "$(basename "$zip"):"
listing=$(cmake -E tar tf "$zip" | sed 's|/$||' | sort)
echo "$listing" | sed 's/^/  /'
expected=$(printf '%s\n' "$name" "$name/LICENSE" "$name/README.md" "$name/admin-guide.md" "$name/doVuvidu.exe" \
           "$name/doVuvidu-report.exe" \
           "$name/doVuvidu-step.ps1" "$name/doVuvidu-step.cmd" "$name/doVuvidu-detect.ps1" \
           "$name/doVuvidu-uninstall.ps1" "$name/doVuvidu-rotate.ps1" "$name/doVuvidu-report.ps1" | sort)
[ "$listing" = "$expected" ] || fail "the zip is not one flat $name/ folder"
if [ -n "$certificate" ]; then
  (cd "$root" && cmake -E tar xf "$zip")
  for program in doVuvidu.exe doVuvidu-report.exe; do
    bash "$here/verify_signature.sh" "$root/$name/$program" "$certificate" "$tsa_certificate" ||
      fail "the signature of $program does not hold"
  done
  for script in "$root/$name"/*.ps1; do
    bash "$here/verify_signature.sh" "$script" "$certificate" "$tsa_certificate" ||
      fail "the signature of ${script##*/} does not hold"
  done
fi
echo "all package checks passed"
