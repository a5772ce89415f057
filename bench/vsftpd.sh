#!/usr/bin/env bash
# Starts or stops a vsftpd on a free loopback port for the benchmarks, with
# the local login user of scripts/vsftpd_user.sh. Run as root.
#
#   vsftpd.sh start STATE_DIR FTP_ROOT [MAX_CLIENTS [CERT KEY]]
#                                        prints the port; the user and password
#                                        are left in STATE_DIR/user, STATE_DIR/password;
#                                        MAX_CLIENTS sessions at most (0: no limit);
#                                        with CERT and KEY (PEM files) the server
#                                        requires FTP over TLS with session reuse
#   vsftpd.sh stop STATE_DIR             ends the server (and its sessions)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
action=${1:-}
state=${2:-}
if [ -z "$action" ] || [ -z "$state" ]; then
  echo "usage: vsftpd.sh start STATE_DIR FTP_ROOT | stop STATE_DIR" >&2
  exit 2
fi

free_port() {
  /usr/bin/python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

greets() {
  /usr/bin/python3 - "$1" <<'PY'
import socket, sys
try:
    s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=2)
    s.settimeout(2)
    sys.exit(0 if s.recv(3) == b"220" else 1)
except OSError:
    sys.exit(1)
PY
}

stop() {
  if [ -s "$state/vsftpd.pid" ]; then
    local pid
    pid=$(cat "$state/vsftpd.pid")
    # The server leads its own process group; its sessions are in it too.
    kill -TERM -- "-$pid" 2>/dev/null || true
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL -- "-$pid" 2>/dev/null || true
    rm -f "$state/vsftpd.pid"
  fi
}

case "$action" in
  start)
    root=${3:?FTP_ROOT missing}
    max_clients=${4:-0}
    mkdir -p "$state/empty"
    chmod 700 "$state"
    mapfile -t login < <(bash "$here/../scripts/vsftpd_user.sh")
    user=${login[0]}
    (umask 077; printf '%s\n' "$user" > "$state/user"; printf '%s\n' "${login[1]}" > "$state/password")
    # The user must pass every folder above its root, and write into the root.
    chown "$user" "$root"
    chmod 755 "$root"
    # TIDE_BENCH_PASV_PORTS="FIRST LAST": passive ports in that range only
    # (a latency relay listens on them).
    pasv_ports=
    if [ -n "${TIDE_BENCH_PASV_PORTS:-}" ]; then
      read -r pasv_first pasv_last <<<"$TIDE_BENCH_PASV_PORTS"
      pasv_ports="pasv_min_port=$pasv_first
pasv_max_port=$pasv_last
"
    fi
    for attempt in 1 2 3 4 5; do
      # TIDE_BENCH_PORT: the control port (else a free one).
      port=${TIDE_BENCH_PORT:-$(free_port)}
      cat > "$state/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$port
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=YES
local_umask=022
local_root=$root
chroot_local_user=YES
allow_writeable_chroot=YES
secure_chroot_dir=$state/empty
pasv_enable=YES
pasv_address=127.0.0.1
${pasv_ports}seccomp_sandbox=NO
pam_service_name=tide-vsftpd-bench
xferlog_enable=NO
dirmessage_enable=NO
connect_from_port_20=NO
delay_failed_login=0
max_clients=$max_clients
max_per_ip=0
CONF
      if [ -n "${5:-}" ]; then
        cat >> "$state/vsftpd.conf" <<CONF
ssl_enable=YES
rsa_cert_file=$5
rsa_private_key_file=${6:?KEY missing}
force_local_logins_ssl=YES
force_local_data_ssl=YES
require_ssl_reuse=YES
CONF
      fi
      chmod 600 "$state/vsftpd.conf"
      setsid /usr/sbin/vsftpd "$state/vsftpd.conf" </dev/null >/dev/null 2>&1 &
      echo $! > "$state/vsftpd.pid"
      for _ in $(seq 100); do
        if greets "$port"; then
          echo "$port"
          exit 0
        fi
        kill -0 "$(cat "$state/vsftpd.pid")" 2>/dev/null || break
        sleep 0.05
      done
      stop
    done
    echo "vsftpd did not start" >&2
    exit 1
    ;;
  stop)
    stop
    ;;
  *)
    echo "usage: vsftpd.sh start STATE_DIR FTP_ROOT | stop STATE_DIR" >&2
    exit 2
    ;;
esac
