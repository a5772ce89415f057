# Shell functions to run a fleet of `tide update` clients on one machine,
# sourced by the fleet tests and bench/fleet.sh (as root).
#
# Every client has the same install path, as the machines of a fleet do:
# each runs in its own mount namespace (unshare -m) where that path is bound
# to the client's own copy. In the starting namespace the install path holds
# the release itself, which is what every copy must equal in the end.
#
# Set before calling: fleet_work (a fresh folder), fleet_tide (the binary).

fleet_name=FleetProg
fleet_list=FLEETPROG.MD5

# fleet_test_begin NAME: what a fleet test starts with: it skips (exit 77)
# unless run as root; fleet_work is a fresh folder /tmp/NAME.*, removed at
# the end with the pyftpdlib of server_pid and the vsftpd of
# $fleet_work/vsftpd; `fail MESSAGE` counts a failure in `failures`.
# Needs `here`, the source tree.
fleet_test_begin() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: the fleet test needs root (mount namespaces, vsftpd)"
    exit 77
  fi
  fleet_work=$(mktemp -d "/tmp/$1.XXXXXX")
  server_pid=
  trap fleet_test_cleanup EXIT
  failures=0
}
fleet_test_cleanup() {
  [ -n "$server_pid" ] && { kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; }
  bash "$here/bench/vsftpd.sh" stop "$fleet_work/vsftpd" 2>/dev/null || true
  rm -rf "$fleet_work"
}
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# fleet_prepare FILES: makes the release of FILES small files (one of them
# the program, a script that ends at once) at the install path and publishes
# it by hand under $fleet_work/ftp: the files and their AuditList.
fleet_prepare() {
  local files=$1 i
  chmod 755 "$fleet_work"
  fleet_install=$fleet_work/apps/$fleet_name
  # Unique per run: each updater ends every process of this name.
  fleet_program=fleetprog-$$
  mkdir -p "$fleet_install/lib" "$fleet_install/data/sub" "$fleet_work/ftp/$fleet_name" \
    "$fleet_work/clients" "$fleet_work/logs"
  chmod 755 "$fleet_work/ftp" "$fleet_work/apps"
  printf '#!/bin/sh\nexit 0\n' > "$fleet_install/$fleet_program"
  chmod 755 "$fleet_install/$fleet_program"
  head -c 65536 /dev/urandom > "$fleet_install/lib/core.bin"
  for ((i = 1; i < files - 1; i++)); do
    case $((i % 3)) in
      0) printf 'setting %d\n' "$i" > "$fleet_install/data/setting$i.ini" ;;
      1) head -c $((i * 97)) /dev/urandom > "$fleet_install/lib/part$i.bin" ;;
      2) printf 'note %d\n' "$i" > "$fleet_install/data/sub/note$i.txt" ;;
    esac
  done
  cp -a "$fleet_install/." "$fleet_work/ftp/$fleet_name/"
  "$fleet_tide" audit "$fleet_install" --leave-out "$fleet_list" \
    > "$fleet_work/ftp/$fleet_name/$fleet_list"
  chmod -R a+rX "$fleet_work/ftp"
}

# fleet_copies N: N copies of the release, clients 1 to N (old ones go).
fleet_copies() {
  local i
  rm -rf "$fleet_work/clients"
  mkdir -p "$fleet_work/clients"
  for ((i = 1; i <= $1; i++)); do cp -a "$fleet_install" "$fleet_work/clients/$i"; done
}

# fleet_change_one N: one file of each of clients 1 to N differs from the release.
fleet_change_one() {
  local i
  for ((i = 1; i <= $1; i++)); do
    printf 'old version of client %d\n' "$i" > "$fleet_work/clients/$i/lib/core.bin"
  done
}

# fleet_ini NAME HOST USER PASSWORD: writes the configuration $fleet_work/NAME.
fleet_ini() {
  (umask 077; cat > "$fleet_work/$1" <<INI
[SETUPS]
process_ok_wait=0
download_try_count=3
[Tide_Pull]
install_directory_0=$fleet_install/
program_name_0=$fleet_program
check_file_0=$fleet_list
ftp_server_0=$2
ftp_user_0=$3
ftp_password_0=$4
INI
  )
}

# One client: waits for the start, binds its copy, runs the update. Each has
# a machine name of its own (fleet-client-ID, in its own UTS namespace), as
# the machines of a fleet do: it picks the first of several servers. An INI
# path holding @ID@ names a configuration file per client (each then keeps
# its own state and install id).
_fleet_member() {  # ID INI LOG_PREFIX
  flock -s "$fleet_work/start.lock" true
  local status=0
  set -- "$1" "${2//@ID@/$1}" "$3"
  unshare -m -u --propagation private sh -c \
    'hostname "fleet-client-$1" && mount --bind "$2" "$3" && exec "$4" update --ini "$5"' fleet \
    "$1" "$fleet_work/clients/$1" "$fleet_install" "$fleet_tide" "$2" \
    > "$3.out" 2> "$3.err" || status=$?
  echo "$status" > "$3.rc"
}

# fleet_run INI ROUND MAX IDS...: runs the clients IDS with configuration
# INI, logs in $fleet_work/logs/ROUND/. MAX 0: all at once, started together
# once all are waiting; else at most MAX at a time. Sets fleet_wall (s).
fleet_run() {
  local ini=$1 round=$2 max=$3 id start
  shift 3
  local logs=$fleet_work/logs/$round
  rm -rf "$logs"
  mkdir -p "$logs"
  exec 9> "$fleet_work/start.lock"
  # Only the clients are waited for: the caller may have a server as a child.
  local pids=() running pid
  if [ "$max" = 0 ]; then
    flock -x 9
    for id in "$@"; do _fleet_member "$id" "$ini" "$logs/$id" 9>&- & pids+=($!); done
    # Let every client reach the start line before it opens.
    sleep $(( $# / 100 + 1 ))
    start=$(date +%s.%N)
    flock -u 9
  else
    start=$(date +%s.%N)
    for id in "$@"; do
      while :; do
        running=0
        for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && running=$((running + 1)); done
        [ "$running" -lt "$max" ] && break
        sleep 0.05
      done
      _fleet_member "$id" "$ini" "$logs/$id" 9>&- &
      pids+=($!)
    done
  fi
  for pid in "${pids[@]}"; do wait "$pid" || true; done
  exec 9>&-
  fleet_wall=$(awk "BEGIN {printf \"%.2f\", $(date +%s.%N) - $start}")
}

# fleet_tally ROUND IDS...: sorts the clients of ROUND into fleet_ok (exit 0,
# install equal to the release), fleet_refused (exit 1 after the connection
# failure line), fleet_failed (anything else); fleet_unhandled counts the
# runs whose log does not end with the closing line.
fleet_tally() {
  local round=$1 id log rc
  shift
  fleet_ok=() fleet_refused=() fleet_failed=()
  fleet_unhandled=0
  for id in "$@"; do
    log=$fleet_work/logs/$round/$id
    rc=$(cat "$log.rc" 2>/dev/null || echo missing)
    if [ "$(tail -n 1 "$log.out" 2>/dev/null)" != "所有程式更新完成 !!!" ]; then
      fleet_unhandled=$((fleet_unhandled + 1))
      fleet_failed+=("$id")
    elif [ "$rc" = 0 ] && diff -r -q "$fleet_work/clients/$id" "$fleet_install" > /dev/null; then
      fleet_ok+=("$id")
    elif [ "$rc" = 1 ] && grep -qx "FTP Server .* 連線失敗" "$log.out"; then
      fleet_refused+=("$id")
    else
      fleet_failed+=("$id")
    fi
  done
}

# fleet_show ROUND ID: the log of one client, for failure reports.
fleet_show() {
  local log=$fleet_work/logs/$1/$2
  echo "--- client $2 (exit $(cat "$log.rc" 2>/dev/null)):"
  tail -n 5 "$log.out" 2>/dev/null
  cat "$log.err" 2>/dev/null
  diff -r -q "$fleet_work/clients/$2" "$fleet_install" 2>&1 | head -n 3
}

# fleet_cpu PID: CPU seconds used by PID and its reaped children so far.
fleet_cpu() {
  awk -v tick="$(getconf CLK_TCK)" '{
    sub(/^.*\) /, "")  # the name may hold blanks; fields count from the state
    print ($12 + $13 + $14 + $15) / tick
  }' "/proc/$1/stat"
}
