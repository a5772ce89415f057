#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Only what is missing is installed, so a second run takes seconds.
# `--clang` adds clang and its sanitizer and fuzzer libraries (scripts/fuzz.sh,
# scripts/test.sh --sanitize).
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libgtest-dev libgmock-dev
  qt6-base-dev
  libgcrypt20-dev libgcrypt-mingw-w64-dev
  libzstd-dev  # patches and compressed copies (the mingw build builds its own)
  python3 python3-pyftpdlib
  libssl-dev openssl python3-openssl
  vsftpd
  util-linux mount  # unshare, flock and mount for the fleet test
  curl
  faketime  # the test command runs the unit tests with the clock moved
  nlohmann-json3-dev python3-jsonschema  # run reports and their schema
  dpkg-dev file groff-base
  lintian systemd  # the package test: lintian, and systemd-analyze for the unit files
  xvfb xauth x11-utils
  fonts-noto-cjk fonts-arphic-uming qt6-translations-l10n
  msitools wixl osslsigncode  # the Windows MSI, and the signing of its files
)
if [ "${1:-}" = "--clang" ]; then
  packages+=(clang-14 libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "Run as root (or install the packages above) to continue." >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The packaged vsftpd service would hold port 21 and is not needed: tests start their own.
if command -v systemctl >/dev/null 2>&1; then
  systemctl disable --now vsftpd >/dev/null 2>&1 || true
fi
