#!/usr/bin/env bash
# FTP over TLS: a 1 GiB download and upload through our FTP client against
# `curl --ssl-reqd`, alternating, on the same vsftpd on loopback requiring
# TLS on login and data and TLS session reuse. The certificate is a
# self-signed one made for the run: we pin its fingerprint, curl trusts it
# as its CA file (both check it).
# Usage (as root, about 2 minutes on 2 cores): bash bench/ftps.sh
# TIDE_BENCH_RUNS (default 5) sets the number of runs; the table gives the
# minimum, median and maximum of each, and the ratio of the medians.
# TIDE_BENCH_CPUS (default 0,1) are the CPUs each measured command is pinned
# to; TIDE_BENCH_PORTS (FIRST-LAST) keeps the server's ports in that range.
# Work files go to $TIDE_BENCH_DIR-ftps (default /var/tmp/tide-bench-ftps)
# and are removed at the end; the server it starts is stopped.
set -euo pipefail

cd "$(dirname "$0")/.."
src=$(pwd)
work=${TIDE_BENCH_DIR:-/var/tmp/tide-bench}-ftps
runs=${TIDE_BENCH_RUNS:-5}
cpus=${TIDE_BENCH_CPUS:-0,1}
load_at_start=$(cut -d" " -f1-3 /proc/loadavg)

if [ "$(id -u)" -ne 0 ]; then
  echo "bench/ftps.sh must run as root (it starts vsftpd with a local user)" >&2
  exit 1
fi

bash scripts/setup.sh
if ! dpkg-query -W -f='${Status}' time 2>/dev/null | grep -q 'install ok installed'; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends time >/dev/null
fi
echo "Building the transfer driver ..."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target tide_ftp_transfer_bench -j"$(taskset -c "$cpus" nproc)" >/dev/null
xfer=$src/build/bench/tide_ftp_transfer_bench

cleanup() {
  bash "$src/bench/vsftpd.sh" stop "$work/state" 2>/dev/null || true
  rm -rf "$work"
}
cleanup
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$work"/{state,ftp,dl}
chmod 755 "$work" "$work/ftp"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$work/state/key.pem" -out "$work/state/cert.pem" 2>/dev/null
pin=$(openssl x509 -in "$work/state/cert.pem" -noout -fingerprint -sha256)
port=$(bash "$src/bench/vsftpd.sh" start "$work/state" "$work/ftp" 0 \
  "$work/state/cert.pem" "$work/state/key.pem")
user=$(cat "$work/state/user")
password=$(cat "$work/state/password")
(umask 077; printf 'machine 127.0.0.1 login %s password %s\n' "$user" "$password" > "$work/state/netrc")
echo "vsftpd with TLS on 127.0.0.1:$port"

declare -A elapsed
timed() {
  local name=$1
  shift
  local status=0
  /usr/bin/time -o "$work/state/time" -f '%e' taskset -c "$cpus" "$@" || status=$?
  elapsed[$name]="${elapsed[$name]:-} $(tail -n 1 "$work/state/time")"
  return "$status"
}
stats() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{v[NR]=$1} END {print v[1], v[int((NR+1)/2)], v[NR]}'; }
calc() { awk "BEGIN {printf \"$1\", $2}"; }

big=$work/ftp/big.bin
/usr/bin/python3 "$src/bench/make_tree.py" big "$big" $((1 << 30))
chmod 644 "$big"
bytes=$(stat -c %s "$big")
url=ftp://127.0.0.1:$port
curl_tls=(curl -sS --ssl-reqd --cacert "$work/state/cert.pem" --netrc-file "$work/state/netrc")
# The driver's password and pin come from the environment, never a command line.
export TIDE_FTP_PASSWORD=$password TIDE_FTP_TLS_FINGERPRINT=$pin
ours() { timed "$1" "$xfer" "${@:2}" 2>"$work/state/xfer.err" || { cat "$work/state/xfer.err" >&2; exit 1; }; }

for r in $(seq "$runs"); do
  echo "  run $r/$runs"
  ours down_ours download "127.0.0.1:$port" "$user" big.bin "$work/dl/ours.bin"
  timed down_curl "${curl_tls[@]}" -o "$work/dl/curl.bin" "$url/big.bin"
  if [ "$r" = 1 ]; then
    cmp -s "$big" "$work/dl/ours.bin" || { echo "our download differs" >&2; exit 1; }
    cmp -s "$big" "$work/dl/curl.bin" || { echo "curl's download differs" >&2; exit 1; }
  fi
  rm -f "$work/dl/ours.bin" "$work/dl/curl.bin"
  ours up_ours upload "127.0.0.1:$port" "$user" up-ours.bin "$big"
  timed up_curl "${curl_tls[@]}" -T "$big" "$url/up-curl.bin"
  if [ "$r" = 1 ]; then
    cmp -s "$big" "$work/ftp/up-ours.bin" || { echo "our upload differs" >&2; exit 1; }
    cmp -s "$big" "$work/ftp/up-curl.bin" || { echo "curl's upload differs" >&2; exit 1; }
  fi
  rm -f "$work/ftp/up-ours.bin" "$work/ftp/up-curl.bin"
done

echo
echo "FTP over TLS, 1 GiB, vsftpd on loopback (require_ssl_reuse=YES): $runs alternating runs"
echo "Machine: $(nproc) cores, measured commands pinned to CPUs $cpus (taskset), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), load average $load_at_start at the start, $(cut -d" " -f1-3 /proc/loadavg) at the end"
echo "Seconds as min / median / max; MB/s of the median; ratio: curl median / our median (above 1: ours faster)."
echo
printf '| %-18s | %-26s | %-31s | %5s | %6s |\n' measurement ours "curl --ssl-reqd" ratio goal
printf '|%s|%s|%s|%s|%s|\n' "--------------------" "----------------------------" "---------------------------------" "-------" "--------"
for dir in down up; do
  read -r o_min o_med o_max < <(stats "${elapsed[${dir}_ours]}")
  read -r c_min c_med c_max < <(stats "${elapsed[${dir}_curl]}")
  label=$([ "$dir" = down ] && echo "FTPS download" || echo "FTPS upload")
  printf '| %-18s | %-26s | %-31s | %5s | %6s |\n' "$label" \
    "$(calc '%.0f' "$bytes / $o_med / 1e6") MB/s ($o_min / $o_med / $o_max s)" \
    "$(calc '%.0f' "$bytes / $c_med / 1e6") MB/s ($c_min / $c_med / $c_max s)" \
    "$(calc '%.2f' "$c_med / $o_med")" ">= 1.0"
done
