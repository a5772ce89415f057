#!/usr/bin/env bash
# Makes sure the local login user of the vsftpd test server exists and prints
# its name and password (two lines). Run as root. The user has no shell and
# no home of its own; its password is made once per machine and kept in a
# root-only file, so test binaries running in parallel agree on it.
set -euo pipefail

user=tide-ftp
state=/var/lib/tide-test
pass_file=$state/vsftpd-password

if [ "$(id -u)" -ne 0 ]; then
  echo "vsftpd_user.sh must run as root" >&2
  exit 1
fi

mkdir -p "$state"
chmod 700 "$state"
exec 9>"$state/vsftpd-user.lock"
flock 9

if [ ! -s "$pass_file" ]; then
  (umask 077; head -c 18 /dev/urandom | base64 | tr -d '/+=' > "$pass_file")
fi
password=$(cat "$pass_file")

if ! id "$user" >/dev/null 2>&1; then
  useradd --system --home-dir / --shell /usr/sbin/nologin "$user"
  echo "$user:$password" | chpasswd
elif [ ! -e "$state/vsftpd-password-set" ] || [ "$pass_file" -nt "$state/vsftpd-password-set" ]; then
  echo "$user:$password" | chpasswd
fi
touch "$state/vsftpd-password-set"

printf '%s\n%s\n' "$user" "$password"
