#!/bin/bash
# Verifies a file's Authenticode signature against the signing certificate
# and, given the time-stamping service's certificate, that the signature is
# timestamped by that service and so outlives the signing certificate: it
# still verifies as of a month from now, long after the throwaway
# certificate (two days) has expired.
#   verify_signature.sh FILE CERTIFICATE.pem [TSA.pem]
set -euo pipefail
file=$1 certificate=$2 tsa_certificate=${3:-}
report=$(mktemp "${TMPDIR:-/tmp}/dovuvidu-verify.XXXXXX")
trap 'rm -f "$report"' EXIT
if ! osslsigncode verify -CAfile "$certificate" -in "$file" >"$report" 2>&1; then
  cat "$report"
  echo "$(basename "$file"): the signature does not verify"
  exit 1
fi
if [ -z "$tsa_certificate" ]; then
  echo "$(basename "$file"): signature verifies"
  exit 0
fi
later=$(($(date +%s) + 30 * 86400))
if ! osslsigncode verify -CAfile "$certificate" -TSA-CAfile "$tsa_certificate" -time "$later" \
       -in "$file" >"$report" 2>&1 ||
   ! grep -q '^Timestamp Server Signature verification: ok' "$report" ||
   ! grep -q 'Issuer: /CN=doVuvidu throwaway time-stamping service' "$report"; then
  cat "$report"
  echo "$(basename "$file"): the signature is not timestamped by the service, or not valid once its certificate expired"
  exit 1
fi
echo "$(basename "$file"): signature verifies, timestamped $(sed -n 's/^\s*Timestamp time: //p' "$report" | head -n 1), still valid a month from now"
