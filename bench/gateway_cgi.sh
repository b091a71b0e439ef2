#!/bin/sh
# Measures CGI runs per second through the gateway alone (bench/gateway_cgi.cpp) and
# the cost of building one environment. Results are printed and appended to
# <build>/gateway_cgi.results.
# Usage: bench/gateway_cgi.sh [build folder] [runs per thread] [threads]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build-gateways-bench"}
runs=${2:-500}
threads=${3:-2}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DMARROWICK_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target mw_gateways >/dev/null
libs=$(ls "$build"/libmw_*.a)
c++ -std=c++20 -O2 -DNDEBUG -I"$root/src" -I"$root/include" -I"$build/generated" \
  "$root/bench/gateway_cgi.cpp" -o "$build/gateway_cgi" \
  -Wl,--start-group $libs -Wl,--end-group -lssl -lcrypto -lz -pthread -ldl

"$build/gateway_cgi" "$runs" "$threads" | tee -a "$build/gateway_cgi.results"
