#!/bin/sh
# Shows where marrowick spends its time on one case of bench/run_all.sh: the server is
# started on the benchmark site, loaded by wrk for a few seconds while perf samples it
# (software clock, with call graphs), and the hottest functions are printed. Without
# perf, valgrind's callgrind runs instead on a shorter, lighter load.
#
# Usage: bench/compare_profile.sh [-s seconds] [-b build folder] [-k] CASE
#   CASE: small, page, listing, big or php (as in run_all.sh)
#   -k keeps the profile data in bench/results/profile-CASE.* for a closer look
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
seconds=5
keep=0
while getopts s:b:k opt; do
  case $opt in
    s) seconds=$OPTARG ;;
    b) build=$OPTARG ;;
    k) keep=1 ;;
    *) sed -n '2,10p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -eq 1 ] || { sed -n '2,10p' "$0" >&2; exit 2; }
[ "$seconds" -ge 1 ] && [ "$seconds" -le 60 ] || { echo "seconds must be 1..60" >&2; exit 2; }
case $1 in
  small) path=small.png conns=50 ;;
  page) path=page.html conns=50 ;;
  listing) path=list/ conns=20 ;;
  big) path=big.bin conns=2 ;;
  php) path=hello.php conns=4 ;;
  *) echo "unknown case $1" >&2; exit 2 ;;
esac
name=$1

. "$root/bench/compare_common.sh"

work=$(mktemp -d /tmp/mwprofile-XXXXXX)
mw_pid=""
bare_pid=""
lt_pid=""
trap 'stop_servers; sleep 0.3; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

build_binaries
make_site
make_cert

if command -v perf >/dev/null 2>&1 && perf record -o /dev/null true >/dev/null 2>&1; then
  start_marrowick
  url="http://127.0.0.1:$mw_port/$path"
  check_url "$url" "" >/dev/null
  perf record -F 999 --call-graph dwarf,16384 -p "$mw_pid" -o "$work/perf.data" -- sleep $((seconds + 1)) \
    >/dev/null 2>&1 &
  perf_pid=$!
  sleep 0.5
  echo "load: $(wrk_run "$url" "$conns" "$seconds") (req/s MB/s failures)"
  wait "$perf_pid" || true
  echo "--- self time by function"
  perf report -i "$work/perf.data" --no-children --sort symbol --stdio -g none 2>/dev/null |
    grep -E '^ +[0-9]' | cut -c1-150 | sed 's/ *$//' | head -n 40
  echo "--- time including callees"
  perf report -i "$work/perf.data" --children --sort symbol --stdio -g none 2>/dev/null |
    grep -E '^ +[0-9]' | cut -c1-150 | sed 's/ *$//' | head -n 40
  if [ "$keep" = 1 ]; then
    mkdir -p "$root/bench/results"
    cp "$work/perf.data" "$root/bench/results/profile-$name.perf.data"
  fi
else
  # callgrind slows the server about fifty times: a light load is enough.
  mw_port=$(free_port)
  printf '[settings]\r\nhttpport=%s\r\nstartonstartup=1\r\nhomedirectory=%s/\r\nreplacedata=1\r\nbrowsefolders=1\r\nphpcompiler=/usr/bin/php-cgi\r\nphpinipath=\r\n' \
    "$mw_port" "$site" >"$work/data/httpsettings.lst"
  printf '.html=text/html\r\n.png=image/png\r\n.bin=application/octet-stream\r\n.txt=text/plain\r\n' \
    >"$work/data/mimelisting.lst"
  valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" \
    "$build/marrowick" serve --data "$work/data" >"$work/marrowick.out" 2>&1 &
  mw_pid=$!
  for _ in $(seq 1 300); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1',$mw_port),1).close()" \
      2>/dev/null && break
    sleep 0.1
  done
  url="http://127.0.0.1:$mw_port/$path"
  echo "load: $(wrk_run "$url" 4 "$seconds") (req/s MB/s failures)"
  kill -TERM "$mw_pid"
  wait "$mw_pid" || true
  mw_pid=""
  callgrind_annotate --inclusive=no "$work/callgrind.out" 2>/dev/null | sed -n '1,60p'
  if [ "$keep" = 1 ]; then
    mkdir -p "$root/bench/results"
    cp "$work/callgrind.out" "$root/bench/results/profile-$name.callgrind.out"
  fi
fi
