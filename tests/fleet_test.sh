#!/usr/bin/env bash
# A fleet on one machine: N `tide update` clients at once, each in its own
# mount namespace with the same install path bound to its own copy, against
# one pyftpdlib and one vsftpd on loopback:
#   1. every install up to date; 2. one file changed on each;
#   3. vsftpd limited to fewer sessions than clients (max_clients): the
#      refused clients log the connection failure line and exit 1, and a
#      second round, started a few at a time, brings them up to date;
#   4. two mirrors of the same tree (pyftpdlib and vsftpd, one login) named
#      in one ftp_server_0: each client starts at the server its machine
#      name picks, the load splits roughly evenly, and every client
#      converges; again with vsftpd taking fewer sessions than come (the
#      refused clients go on to pyftpdlib in the same run), and with
#      pyftpdlib down.
# Every run must end with the closing line; every install must equal the
# release. Usage (as root): fleet_test.sh TIDE_BINARY [N]
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
fleet_tide=$1
n=${2:-50}
limit=8  # vsftpd sessions at once in case 3

source "$here/scripts/fleet_lib.sh"
fleet_test_begin tide-fleet-test

# expect_all_ok ROUND IDS...: every client up to date, exit 0, closing line.
expect_all_ok() {
  local round=$1 id
  shift
  fleet_tally "$round" "$@"
  echo "$round: ${#fleet_ok[@]} of $# up to date in $fleet_wall s"
  if [ "${#fleet_ok[@]}" -ne $# ]; then
    fail "$round: $(( $# - ${#fleet_ok[@]} )) of $# clients did not finish cleanly"
    for id in "${fleet_refused[@]}" "${fleet_failed[@]}"; do fleet_show "$round" "$id"; done | head -n 40
  fi
}

ids=$(seq 1 "$n")
fleet_prepare 12

# ---- pyftpdlib --------------------------------------------------------------
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
coproc SERVER { exec /usr/bin/python3 "$here/scripts/ftp_server.py" --root "$fleet_work/ftp" \
  --user fleet --password "$password" --max-cons 0 --exit-on-stdin-eof; }
server_pid=$SERVER_PID
read -r port <&"${SERVER[0]}"
fleet_ini py.ini "127.0.0.1:$port" fleet "$password"

fleet_copies "$n"
fleet_run "$fleet_work/py.ini" py-current 0 $ids
expect_all_ok py-current $ids
fleet_change_one "$n"
fleet_run "$fleet_work/py.ini" py-changed 0 $ids
expect_all_ok py-changed $ids
kill "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
server_pid=

# ---- vsftpd -------------------------------------------------------------------
mkdir -p "$fleet_work/vsftpd"
vs_port=$(bash "$here/bench/vsftpd.sh" start "$fleet_work/vsftpd" "$fleet_work/ftp")
fleet_ini vs.ini "127.0.0.1:$vs_port" "$(cat "$fleet_work/vsftpd/user")" \
  "$(cat "$fleet_work/vsftpd/password")"
fleet_copies "$n"
fleet_run "$fleet_work/vs.ini" vs-current 0 $ids
expect_all_ok vs-current $ids
fleet_change_one "$n"
fleet_run "$fleet_work/vs.ini" vs-changed 0 $ids
expect_all_ok vs-changed $ids
bash "$here/bench/vsftpd.sh" stop "$fleet_work/vsftpd"

# ---- vsftpd taking fewer sessions than clients come ------------------------------
vs_port=$(bash "$here/bench/vsftpd.sh" start "$fleet_work/vsftpd" "$fleet_work/ftp" "$limit")
fleet_ini vs-limited.ini "127.0.0.1:$vs_port" "$(cat "$fleet_work/vsftpd/user")" \
  "$(cat "$fleet_work/vsftpd/password")"
fleet_change_one "$n"
fleet_run "$fleet_work/vs-limited.ini" vs-limited 0 $ids
fleet_tally vs-limited $ids
echo "vs-limited (max_clients=$limit): ${#fleet_ok[@]} up to date, ${#fleet_refused[@]} refused, ${#fleet_failed[@]} failed, in $fleet_wall s"
refused=("${fleet_refused[@]}")
[ "${#refused[@]}" -gt 0 ] || fail "vs-limited: no client was refused"
if [ "${#fleet_failed[@]}" -gt 0 ]; then
  fail "vs-limited: ${#fleet_failed[@]} clients failed otherwise"
  for id in "${fleet_failed[@]}"; do fleet_show vs-limited "$id"; done | head -n 40
fi
for id in "${refused[@]}"; do
  # A refused client keeps its old file and no list file in its folder.
  if [ "$(cat "$fleet_work/clients/$id/lib/core.bin")" != "old version of client $id" ] ||
     [ -n "$(find "$fleet_work/clients/$id" -name '*.MD5')" ]; then
    fail "vs-limited: refused client $id changed its folder"
  fi
done
# Second round for the refused ones, fewer at a time than the server takes.
if [ "${#refused[@]}" -gt 0 ]; then
  fleet_run "$fleet_work/vs-limited.ini" vs-second $((limit - 2)) "${refused[@]}"
  expect_all_ok vs-second "${refused[@]}"
fi
bash "$here/bench/vsftpd.sh" stop "$fleet_work/vsftpd"

# ---- two mirrors over the same tree ---------------------------------------------
# mirror_split ROUND IDS...: how many clients started at each server (the first
# connection line of each log); sets split_py and split_vs.
mirror_split() {
  local round=$1 id first
  shift
  split_py=0 split_vs=0
  for id in "$@"; do
    first=$(grep -m 1 '^連接 FTP Server ' "$fleet_work/logs/$round/$id.out" || true)
    case "$first" in
      *":$py_port") split_py=$((split_py + 1)) ;;
      *":$vs_port") split_vs=$((split_vs + 1)) ;;
    esac
  done
  echo "$round: $split_py clients started at pyftpdlib, $split_vs at vsftpd"
}
# fell_over ROUND IDS...: clients whose log holds a connection failure line.
fell_over() {
  local round=$1 id count=0
  shift
  for id in "$@"; do
    grep -q '^FTP Server .* 連線失敗$' "$fleet_work/logs/$round/$id.out" && count=$((count + 1))
  done
  echo "$count"
}
start_mirrors() {  # VSFTPD_MAX_CLIENTS
  vs_port=$(bash "$here/bench/vsftpd.sh" start "$fleet_work/vsftpd" "$fleet_work/ftp" "$1")
  mirror_user=$(cat "$fleet_work/vsftpd/user")
  mirror_password=$(cat "$fleet_work/vsftpd/password")
  # pyftpdlib serves the same folder with the same login.
  coproc SERVER { TIDE_FLEET_PASSWORD=$mirror_password exec /usr/bin/python3 \
    "$here/scripts/ftp_server.py" --root "$fleet_work/ftp" --user "$mirror_user" \
    --password-env TIDE_FLEET_PASSWORD --max-cons 0 --exit-on-stdin-eof; }
  server_pid=$SERVER_PID
  read -r py_port <&"${SERVER[0]}"
  fleet_ini two.ini "127.0.0.1:$py_port, 127.0.0.1:$vs_port" "$mirror_user" "$mirror_password"
}
stop_pyftpdlib() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

start_mirrors 0
fleet_change_one "$n"
fleet_run "$fleet_work/two.ini" two-changed 0 $ids
expect_all_ok two-changed $ids
mirror_split two-changed $ids
# Roughly even: neither server takes less than 30 % of the fleet.
if [ $((split_py * 10)) -lt $((n * 3)) ] || [ $((split_vs * 10)) -lt $((n * 3)) ]; then
  fail "two-changed: uneven split ($split_py / $split_vs)"
fi
[ $((split_py + split_vs)) -eq "$n" ] || fail "two-changed: $((n - split_py - split_vs)) clients named no server"
stop_pyftpdlib
bash "$here/bench/vsftpd.sh" stop "$fleet_work/vsftpd"

start_mirrors "$limit"
fleet_change_one "$n"
fleet_run "$fleet_work/two.ini" two-limited 0 $ids
expect_all_ok two-limited $ids
echo "two-limited (vsftpd max_clients=$limit): $(fell_over two-limited $ids) clients went on to the next server"
# Now pyftpdlib is down: every client ends at vsftpd, a few at a time.
stop_pyftpdlib
fleet_change_one "$n"
fleet_run "$fleet_work/two.ini" two-one-down $((limit - 2)) $ids
expect_all_ok two-one-down $ids
echo "two-one-down: $(fell_over two-one-down $ids) clients went on past pyftpdlib"
bash "$here/bench/vsftpd.sh" stop "$fleet_work/vsftpd"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "fleet of $n: all checks passed"
