#!/usr/bin/env bash
# A staged rollout over a fleet on one machine: N `tide update` clients at
# once, each in its own mount namespace with the same install path bound to
# its own copy, each with its own configuration file (and so its own install
# id), against pyftpdlib and then vsftpd on loopback. On each server a signed
# release is published with the real `tide publish --rollout 10`, then
# raised with `tide rollout` to 50, paused at 0 and raised to 100:
#   - at each step about that share of the fleet has the release, and the
#     rest logs the line that keeps it back (exit 0, install unchanged);
#   - a machine in the share stays in it when the share grows;
#   - the pause adds no machine and takes the release from none;
#   - at 100 every machine has it.
# The second server publishes another release, which picks its own first
# machines. Usage (as root): fleet_rollout_test.sh TIDE_BINARY [N]
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
fleet_tide=$1
n=${2:-100}

source "$here/scripts/fleet_lib.sh"
fleet_test_begin tide-fleet-rollout

ids=$(seq 1 "$n")
fleet_prepare 12
# The AuditList tide publish names: the program's upper-cased name.
fleet_list=$(tr '[:lower:]' '[:upper:]' <<<"$fleet_program").MD5
"$fleet_tide" keygen --secret-key "$fleet_work/release.key" --public-key "$fleet_work/release.pub" >/dev/null
public_key=$(cat "$fleet_work/release.pub")
held_line_start="$fleet_list 的發行尚未推送至此電腦 (推送比例 "

# machines INI: one configuration file per client, from the fleet's INI.
machines() {
  local id
  for id in $ids; do
    mkdir -p "$fleet_work/machines/$id"
    { cat "$fleet_work/$1"; echo "public_key_0=$public_key"; } > "$fleet_work/machines/$id/TIDE_PULL.INI"
    chmod 600 "$fleet_work/machines/$id/TIDE_PULL.INI"
  done
}

# publish HOST USER PASSWORD VERSION: release VERSION, signed, at 10 %.
publish() {
  printf 'release %s\n' "$4" > "$fleet_install/lib/core.bin"
  TIDE_FTP_PASSWORD=$3 "$fleet_tide" publish --host "$1" --user "$2" -q \
    --sign-key "$fleet_work/release.key" --rollout 10 "$fleet_install/$fleet_program" \
    || fail "publish of release $4 failed"
}

# rollout HOST USER PASSWORD PERCENT
rollout() {
  TIDE_FTP_PASSWORD=$3 "$fleet_tide" rollout --host "$1" --user "$2" \
    --sign-key "$fleet_work/release.key" "$fleet_name" "$fleet_list" "$4" > /dev/null \
    || fail "tide rollout $4 failed"
}

# step ROUND PERCENT: runs the fleet, sorts it into in_share (the release)
# and held (the line, nothing changed); anything else fails.
step() {
  local round=$1 percent=$2 id log
  fleet_run "$fleet_work/machines/@ID@/TIDE_PULL.INI" "$round" 0 $ids
  in_share=() held=()
  for id in $ids; do
    log=$fleet_work/logs/$round/$id
    if [ "$(cat "$log.rc")" != 0 ] || [ "$(tail -n 1 "$log.out")" != "所有程式更新完成 !!!" ]; then
      fail "$round: client $id ended badly"; fleet_show "$round" "$id"
    elif diff -r -q "$fleet_work/clients/$id" "$fleet_install" > /dev/null; then
      in_share+=("$id")
    elif grep -qF "$held_line_start" "$log.out" &&
         cmp -s "$fleet_work/clients/$id/lib/core.bin" "$fleet_work/old-core.bin"; then
      held+=("$id")
    else
      fail "$round: client $id neither took the release nor kept its own"; fleet_show "$round" "$id"
    fi
  done
  echo "$round: ${#in_share[@]} of $n have the release at $percent % (${#held[@]} kept back) in $fleet_wall s"
}

# within COUNT LOW HIGH ROUND
within() {
  [ "$1" -ge "$2" ] && [ "$1" -le "$3" ] || fail "$4: $1 of $n outside $2..$3"
}

# subset ROUND SMALL... -- LARGE...: every machine of SMALL is in LARGE.
subset() {
  local round=$1 id
  shift
  local small=() large=()
  while [ "$1" != -- ]; do small+=("$1"); shift; done
  shift
  large=("$@")
  for id in "${small[@]}"; do
    [[ " ${large[*]} " == *" $id "* ]] || fail "$round: client $id left the share"
  done
}

# staged SERVER HOST USER PASSWORD VERSION: the four steps on one server.
staged() {
  local server=$1 host=$2 user=$3 password=$4 version=$5
  cp "$fleet_install/lib/core.bin" "$fleet_work/old-core.bin"
  fleet_copies "$n"
  publish "$host" "$user" "$password" "$version"
  chmod -R a+rX "$fleet_work/ftp"
  step "$server-10" 10
  within "${#in_share[@]}" 2 22 "$server-10"
  local at10=("${in_share[@]}")
  rollout "$host" "$user" "$password" 50
  step "$server-50" 50
  within "${#in_share[@]}" 32 68 "$server-50"
  subset "$server-50" "${at10[@]}" -- "${in_share[@]}"
  local at50=("${in_share[@]}")
  rollout "$host" "$user" "$password" 0
  step "$server-0" 0
  [ "${#in_share[@]}" -eq "${#at50[@]}" ] || fail "$server-0: the pause changed the share (${#at50[@]} -> ${#in_share[@]})"
  subset "$server-0" "${at50[@]}" -- "${in_share[@]}"
  rollout "$host" "$user" "$password" 100
  step "$server-100" 100
  [ "${#in_share[@]}" -eq "$n" ] || fail "$server-100: ${#in_share[@]} of $n have the release"
  first_machines=("${at10[@]}")
}

# ---- pyftpdlib --------------------------------------------------------------
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
coproc SERVER { exec /usr/bin/python3 "$here/scripts/ftp_server.py" --root "$fleet_work/ftp" \
  --user fleet --password "$password" --max-cons 0 --exit-on-stdin-eof; }
server_pid=$SERVER_PID
read -r port <&"${SERVER[0]}"
fleet_ini py.ini "127.0.0.1:$port" fleet "$password"
machines py.ini
staged pyftpdlib "127.0.0.1:$port" fleet "$password" 2
py_first=("${first_machines[@]}")
kill "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true
server_pid=

# ---- vsftpd -------------------------------------------------------------------
mkdir -p "$fleet_work/vsftpd"
vs_port=$(bash "$here/bench/vsftpd.sh" start "$fleet_work/vsftpd" "$fleet_work/ftp")
vs_user=$(cat "$fleet_work/vsftpd/user")
vs_password=$(cat "$fleet_work/vsftpd/password")
chown -R "$vs_user" "$fleet_work/ftp"
fleet_ini vs.ini "127.0.0.1:$vs_port" "$vs_user" "$vs_password"
# The same machines (the same install ids) with the second server.
for id in $ids; do
  { cat "$fleet_work/vs.ini"; echo "public_key_0=$public_key"; } > "$fleet_work/machines/$id/TIDE_PULL.INI"
done
staged vsftpd "127.0.0.1:$vs_port" "$vs_user" "$vs_password" 3
bash "$here/bench/vsftpd.sh" stop "$fleet_work/vsftpd"

# Another release picks its own first machines: the two first tenths are
# not the same machines.
same=0
for id in "${first_machines[@]}"; do
  [[ " ${py_first[*]} " == *" $id "* ]] && same=$((same + 1))
done
echo "first machines: ${#py_first[@]} for release 2, ${#first_machines[@]} for release 3, $same of them in both"
if [ "${#py_first[@]}" -gt 3 ] && [ "$same" -eq "${#py_first[@]}" ] && [ "$same" -eq "${#first_machines[@]}" ]; then
  fail "release 3 picked the same first machines as release 2"
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "staged rollout over a fleet of $n: all checks passed"
