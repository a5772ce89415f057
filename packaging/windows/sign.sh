#!/usr/bin/env bash
# Signs Windows programs, DLLs and MSIs in place with an Authenticode
# signature (osslsigncode, SHA-256), when the builder names a code-signing
# certificate and its key:
#   TIDE_SIGN_CERT           the certificate, PEM, followed by the chain
#                            up to (not including) the root
#   TIDE_SIGN_KEY            its private key, PEM
#   TIDE_SIGN_PASSWORD_FILE  optional: a file holding the key's password
#   TIDE_SIGN_TIMESTAMP_URL  optional: an RFC 3161 time-stamp server, so
#                            that signatures outlive the certificate
# With neither variable set it does nothing (scripts/package.sh says that
# the package is unsigned); with one of them only it fails.
# usage: sign.sh FILE...
set -euo pipefail
cert=${TIDE_SIGN_CERT:-}
key=${TIDE_SIGN_KEY:-}
if [ -z "$cert" ] && [ -z "$key" ]; then
  exit 0
fi
if [ -z "$cert" ] || [ -z "$key" ]; then
  echo "Signing needs both TIDE_SIGN_CERT and TIDE_SIGN_KEY (one is not set)." >&2
  exit 2
fi
for f in "$cert" "$key" ${TIDE_SIGN_PASSWORD_FILE:+"$TIDE_SIGN_PASSWORD_FILE"}; do
  [ -r "$f" ] || { echo "Cannot read $f (signing)." >&2; exit 2; }
done
options=(-certs "$cert" -key "$key" -h sha256 -n Tide)
[ -n "${TIDE_SIGN_PASSWORD_FILE:-}" ] && options+=(-readpass "$TIDE_SIGN_PASSWORD_FILE")
[ -n "${TIDE_SIGN_TIMESTAMP_URL:-}" ] && options+=(-ts "$TIDE_SIGN_TIMESTAMP_URL")
for file in "$@"; do
  signed="$file.signed"
  rm -f "$signed"
  if ! log=$(osslsigncode sign "${options[@]}" -in "$file" -out "$signed" 2>&1); then
    rm -f "$signed"
    echo "Signing $file failed: $log" >&2
    exit 1
  fi
  mv -f "$signed" "$file"
done
