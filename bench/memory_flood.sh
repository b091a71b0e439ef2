#!/bin/sh
# Measures whether memory comes back after a flood of cookie-less clients: one
# marrowick with a short session time-out serves a 1 KiB file; its resident memory is
# read after a warm-up, after a flood of requests without a cookie (each one starts a
# session and an active user, as a crawler does) and after every one of those
# sessions has expired. `marrowick status` is asked (text and --json) while the flood's
# clients are still listed: its own peak memory and the server's growth while it
# answers are reported. Appends the table to bench/results/memory.md (or the file
# given with -o). Goal: resident memory after the expiry at most 1.5 times the memory
# before the flood.
#
# Usage: bench/memory_flood.sh [-n requests] [-c connections] [-t session time-out ms]
#                              [-b build folder] [-m marrowick binary] [-o result file]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
requests=100000
conns=50
timeout_ms=60000
out="$root/bench/results/memory.md"
mw_bin=""
while getopts n:c:t:b:m:o: opt; do
  case $opt in
    n) requests=$OPTARG ;;
    c) conns=$OPTARG ;;
    t) timeout_ms=$OPTARG ;;
    b) build=$OPTARG ;;
    m) mw_bin=$OPTARG ;;
    o) out=$OPTARG ;;
    *) sed -n '2,13p' "$0" >&2; exit 2 ;;
  esac
done
[ "$requests" -ge 1000 ] && [ "$requests" -le 1000000 ] && [ "$timeout_ms" -ge 1000 ] &&
  [ "$timeout_ms" -le 60000 ] || {
  echo "requests must be 1000..1000000 and the time-out 1000..60000 ms" >&2
  exit 2
}
for tool in ab curl python3 cmake; do
  command -v "$tool" >/dev/null 2>&1 || { echo "missing $tool: apt-get install apache2-utils curl" >&2; exit 1; }
done

. "$root/bench/compare_common.sh"

work=$(mktemp -d /tmp/mwmemory-XXXXXX)
mw_pid=""
cleanup() {
  if [ -n "$mw_pid" ]; then kill -TERM "$mw_pid" 2>/dev/null && wait "$mw_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ -z "$mw_bin" ]; then
  echo "building $build ..."
  build_binaries
  mw_bin="$build/marrowick"
fi

mkdir -p "$work/site" "$work/data"
head -c 1024 /dev/zero | tr '\0' 'x' >"$work/site/small.txt"
port=$(free_port)
printf '[settings]\r\nhttpport=%s\r\nstartonstartup=1\r\nhomedirectory=%s/\r\nreplacedata=0\r\nsessiontimeout=%s\r\n' \
  "$port" "$work/site" "$timeout_ms" >"$work/data/httpsettings.lst"
printf '.txt=text/plain\r\n' >"$work/data/mimelisting.lst"
"$mw_bin" serve --data "$work/data" >"$work/marrowick.out" 2>&1 &
mw_pid=$!
wait_port "$port"
url="http://127.0.0.1:$port/small.txt"

# Resident memory of the server in KiB (VmRSS), and its peak since the last reset.
rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$mw_pid/status"; }
hwm() { awk '/^VmHWM:/ { print $2 }' "/proc/$mw_pid/status"; }
reset_hwm() { echo 5 >"/proc/$mw_pid/clear_refs"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# The number of listed clients, from the status JSON ("clientcount"; the length of
# "clients" for a build that lists them all).
clients() {
  "$mw_bin" status --json --data "$work/data" 2>/dev/null | python3 -c '
import json, sys
r = json.load(sys.stdin)
print(r.get("clientcount", len(r.get("clients", []))))'
}

# Waits for the number of listed clients to become $1 (at most $2 seconds).
wait_clients() {
  deadline=$(($(date +%s) + $2))
  while [ "$(clients)" != "$1" ]; do
    [ "$(date +%s)" -lt "$deadline" ] || { echo "the clients never became $1" >&2; return 1; }
    sleep 1
  done
}

# Bounded runs of ab without keep-alive and without cookies.
flood() {
  timeout -k 5 600 ab -q -n "$1" -c "$conns" "$url" >"$work/ab.out" 2>&1 || {
    cat "$work/ab.out" >&2
    return 1
  }
  failed=$(awk '/^Failed requests:/ { print $3 }' "$work/ab.out")
  echo "${failed:-?}"
}

load_start=$(cut -d' ' -f1-3 /proc/loadavg)
# Warm-up: the pools, caches and logs of ordinary serving; its sessions expire too.
flood 2000 >/dev/null
wait_clients 0 $((timeout_ms / 1000 + 120))
sleep 5
before=$(rss)

failed=$(flood "$requests")
after_flood=$(rss)
peak=$(hwm)
listed=$(clients)

# What answering the status costs with every flood client still listed: the
# command's own peak memory, and the server's peak above its memory before.
status_cost() {
  base=$(rss)
  reset_hwm
  /usr/bin/time -f '%M' -o "$work/time.out" "$mw_bin" status "$@" --data "$work/data" >"$work/status.out" 2>&1
  client_kib=$(tail -n1 "$work/time.out")
  server_kib=$(($(hwm) - base))
  echo "$client_kib $server_kib $(wc -c <"$work/status.out")"
}
set -- $(status_cost)
text_client=$1 text_server=$2 text_bytes=$3
set -- $(status_cost --json)
json_client=$1 json_server=$2 json_bytes=$3

wait_clients 0 $((timeout_ms / 1000 + 300))
# Two housekeeping ticks after the last session ended.
sleep 5
after=$(rss)
load_end=$(cut -d' ' -f1-3 /proc/loadavg)
q=$(ratio "$after" "$before")

line="| $requests | $conns | $timeout_ms | $(mib "$before") | $(mib "$peak") | $(mib "$after_flood") | $(mib "$after") | **$q** | $listed | $(mib "$text_client") / $(mib "$text_server") / $text_bytes | $(mib "$json_client") / $(mib "$json_server") / $json_bytes | $failed | $load_start / $load_end |"
echo "RSS before $(mib "$before") MiB, peak $(mib "$peak"), after the flood $(mib "$after_flood"), after expiry $(mib "$after") MiB: ratio $q"
echo "status with $listed clients: text command $(mib "$text_client") MiB, server +$(mib "$text_server") MiB, $text_bytes bytes; --json $(mib "$json_client") MiB, server +$(mib "$json_server") MiB, $json_bytes bytes"
mkdir -p "$(dirname "$out")"
if [ ! -s "$out" ]; then
  {
    echo "# Memory after a flood of cookie-less clients (bench/memory_flood.sh)"
    echo
    echo "ab without keep-alive and without cookies against a 1 KiB file; every request starts a"
    echo "session and an active user. RSS is the server's resident memory (MiB) after a warm-up"
    echo "(before), its peak, right after the flood, and two housekeeping ticks after every flood"
    echo "session expired. The status columns give the command's own peak memory (MiB), the"
    echo "server's peak memory above its resident memory while answering (MiB) and the answer's"
    echo "size (bytes), asked while every flood client was still listed. Load: the machine's load"
    echo "average (1, 5, 15 minutes) at start / end; it is shared with other work. Goal: after"
    echo "expiry at most 1.5 times before."
    echo
    echo "| date | commit | requests | connections | session time-out ms | RSS before | peak | after flood | after expiry | after/before | clients listed | status: command / server / bytes | status --json: command / server / bytes | failed | load start / end |"
    echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
  } >"$out"
fi
commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
echo "| $(date '+%Y-%m-%d %H:%M') | $commit$(git -C "$root" diff --quiet HEAD -- src 2>/dev/null || echo '+') | ${line#| }" >>"$out"
echo "appended to $out"
