#!/bin/bash
# Makes the Windows Installer package from a folder that holds doVuvidu.exe,
# README.md and LICENSE (signed already, when they are to be), with Debian's
# wixl:
#   make_msi.sh FOLDER VERSION MANUFACTURER OUT.msi
# wixl takes Source paths relative to the .wxs, so the .wxs is copied into
# the folder; it only warns about attributes it does not know, which would
# silently drop them, so any such warning fails the build; and it leaves the
# program's File.Version empty, which Windows Installer's file versioning
# needs, so msibuild sets it afterwards, as it does what MajorUpgrade cannot
# say.
set -euo pipefail
folder=$(realpath "$1") version=$2 manufacturer=$3 out=$(realpath -m "$4")
here=$(cd "$(dirname "$0")/.." && pwd)
for tool in wixl msibuild; do
  command -v "$tool" >/dev/null ||
    { echo "making the MSI needs $tool (Debian packages wixl and msitools)" >&2; exit 1; }
done
cp "$here/packaging/windows/doVuvidu.wxs" "$folder/doVuvidu.wxs"
warnings=$(cd "$folder" && wixl -D Version="$version" -D Manufacturer="$manufacturer" \
  -o "$out" doVuvidu.wxs 2>&1) || { echo "$warnings" >&2; exit 1; }
rm -f "$folder/doVuvidu.wxs"
if grep -q 'has no property named' <<<"$warnings"; then
  echo "wixl dropped what it does not know:" >&2
  echo "$warnings" >&2
  exit 1
fi
# The version resource's fixed file version: VERSION.0.
msibuild "$out" -q "UPDATE \`File\` SET \`Version\` = '$version.0' WHERE \`File\` = 'doVuvidu.exe'"
# An installed build of this very version is replaced as an older one is
# (msidbUpgradeAttributesVersionMaxInclusive, 512, beside MigrateFeatures,
# 1), not installed beside it as a second entry. Attributes is part of the
# Upgrade table's key, so the row is made anew rather than updated.
upgrade_code=$(msiinfo export "$out" Property | sed -n 's/^UpgradeCode\t//p' | tr -d '\r' | tr a-f A-F)
msibuild "$out" -q "DELETE FROM \`Upgrade\` WHERE \`ActionProperty\` = 'WIX_UPGRADE_DETECTED'"
msibuild "$out" -q "INSERT INTO \`Upgrade\` (\`UpgradeCode\`, \`VersionMax\`, \`Attributes\`, \`ActionProperty\`) VALUES ('$upgrade_code', '$version', 513, 'WIX_UPGRADE_DETECTED')"
