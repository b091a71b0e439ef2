#!/bin/sh
# Measures requests per second of the protocol layer alone: a tiny listener
# (bench/protocol_server.cpp) answering a short page, loaded by wrk (or ab) without
# keep-alive, once without and once with sessions (every request starts a session).
# Results are printed and appended to <build>/protocol_small.results.
# Usage: bench/protocol_small.sh [build folder] [seconds] [connections]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build-protocol-bench"}
seconds=${2:-5}
conns=${3:-50}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DMARROWICK_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target mw_protocol >/dev/null
libs=$(ls "$build"/libmw_*.a)
c++ -std=c++20 -O2 -DNDEBUG -I"$root/src" -I"$build/generated" \
  "$root/bench/protocol_server.cpp" -o "$build/protocol_server" \
  -Wl,--start-group $libs -Wl,--end-group -lssl -lcrypto -lz -pthread -ldl

run() {
  label=$1
  sessions=$2
  out=$(mktemp)
  "$build/protocol_server" 0 "$sessions" >"$out" &
  pid=$!
  port=""
  while [ -z "$port" ]; do sleep 0.1; port=$(head -n1 "$out"); done
  if command -v wrk >/dev/null 2>&1; then
    rps=$(wrk -t2 -c"$conns" -d"${seconds}s" -H "Connection: close" "http://127.0.0.1:$port/index.html" |
      awk '/Requests\/sec/ {print $2}')
  else
    rps=$(ab -q -c "$conns" -t "$seconds" -n 10000000 "http://127.0.0.1:$port/index.html" |
      awk '/Requests per second/ {print $4}')
  fi
  kill -TERM "$pid"
  wait "$pid" || true
  rm -f "$out"
  line="$(date '+%Y-%m-%d %H:%M:%S') $label connections=$conns seconds=$seconds requests/s=$rps"
  echo "$line"
  echo "$line" >>"$build/protocol_small.results"
}

run plain 0
run sessions 1
