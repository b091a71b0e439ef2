#!/bin/sh
# Measures what a long ban list costs a client that is not on it: two marrowick
# servers on the same 1 KiB file, one with an empty ban list, one with 1,000 ban
# items of 200-character notes (as autoban writes them), loaded alternately by wrk
# without keep-alive. Prints the median rate of each, the rate and CPU cost of the
# long list relative to the empty one, and appends the lines to
# bench/results/banlist.md (or the file given with -o). Goal: below 10 % slower.
#
# Usage: bench/banlist.sh [-r runs] [-s seconds] [-c connections] [-b build folder]
#                         [-m marrowick binary] [-o result file]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
runs=5
seconds=5
conns=50
out="$root/bench/results/banlist.md"
mw_bin=""
while getopts r:s:c:b:m:o: opt; do
  case $opt in
    r) runs=$OPTARG ;;
    s) seconds=$OPTARG ;;
    c) conns=$OPTARG ;;
    b) build=$OPTARG ;;
    m) mw_bin=$OPTARG ;;
    o) out=$OPTARG ;;
    *) sed -n '2,10p' "$0" >&2; exit 2 ;;
  esac
done
[ "$runs" -ge 1 ] && [ "$runs" -le 20 ] && [ "$seconds" -ge 1 ] && [ "$seconds" -le 60 ] || {
  echo "runs must be 1..20 and seconds 1..60" >&2
  exit 2
}
for tool in wrk curl python3 cmake; do
  command -v "$tool" >/dev/null 2>&1 || { echo "missing $tool" >&2; exit 1; }
done

. "$root/bench/compare_common.sh"

work=$(mktemp -d /tmp/mwbanlist-XXXXXX)
pids=""
cleanup() {
  for p in $pids; do kill -TERM "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ -z "$mw_bin" ]; then
  echo "building $build ..."
  build_binaries
  mw_bin="$build/marrowick"
fi

mkdir -p "$work/site"
head -c 1024 /dev/zero | tr '\0' 'x' >"$work/site/small.txt"

# The ban list: 1,000 items such as autoban adds, none matching 127.0.0.1.
notes=$(printf '%0200d' 0 | tr '0' 'n')
banned=$(python3 -c "
import sys
notes = sys.argv[1]
print(''.join('10.%d.%d.%d||%s||;' % (i // 250, i % 250, 1 + i % 200, notes) for i in range(1000)))
" "$notes")

# Starts a server on its own data folder; sets the variable named by $1 to its port.
start() {
  name=$1
  list=$2
  port=$(free_port)
  mkdir -p "$work/$name"
  printf '[settings]\r\nhttpport=%s\r\nstartonstartup=1\r\nhomedirectory=%s/\r\nreplacedata=0\r\nbanned=%s\r\n' \
    "$port" "$work/site" "$list" >"$work/$name/httpsettings.lst"
  printf '.txt=text/plain\r\n' >"$work/$name/mimelisting.lst"
  "$mw_bin" serve --data "$work/$name" >"$work/$name.out" 2>&1 &
  pids="$pids $!"
  eval "${name}_pid=$!"
  wait_port "$port"
  eval "${name}_port=$port"
}
start empty ""
start long "$banned"
check_url "http://127.0.0.1:$empty_port/small.txt" "xxxx"
check_url "http://127.0.0.1:$long_port/small.txt" "xxxx"

empty_rates=""
long_rates=""
empty_cpu=""
long_cpu=""
measure() {
  name=$1
  eval "port=\$${name}_port; pid=\$${name}_pid"
  before=$(cpu_ticks "$pid")
  set -- $(wrk_run "http://127.0.0.1:$port/small.txt" "$conns" "$seconds")
  after=$(cpu_ticks "$pid")
  us=$(cpu_us $((after - before)) "$4")
  eval "${name}_rates=\"\$${name}_rates $1\"; ${name}_cpu=\"\$${name}_cpu $us\""
  echo "  $name: $1 req/s, $us us CPU per answer, $3 failures"
}
load_before=$(load1)
i=0
while [ "$i" -lt "$runs" ]; do
  i=$((i + 1))
  echo "run $i of $runs"
  measure empty
  measure long
done
load_after=$(load1)

# shellcheck disable=SC2086
e=$(median $empty_rates)
l=$(median $long_rates)
ec=$(median $empty_cpu)
lc=$(median $long_cpu)
cost=$(awk -v e="$e" -v l="$l" 'BEGIN { if (e > 0) printf "%.1f", (e - l) * 100 / e; else print "-" }')
cpu_cost=$(awk -v e="$ec" -v l="$lc" 'BEGIN { if (e > 0) printf "%.1f", (l - e) * 100 / e; else print "-" }')
{
  echo "## $(date '+%Y-%m-%d %H:%M') ban list, $runs runs of $seconds s, $conns connections, load $load_before -> $load_after"
  echo
  echo "| ban list | req/s (median) | runs | CPU us per answer (median) |"
  echo "|---|---|---|---|"
  echo "| empty | $e |$empty_rates | $ec |"
  echo "| 1,000 items, 200-character notes | $l |$long_rates | $lc |"
  echo
  echo "The long list costs $cost % of the rate and $cpu_cost % more CPU per answer (goal: below 10 %)."
  echo
} | tee -a "$out"
