#!/bin/sh
# Builds the tag processor in release mode and measures pages per second of a
# 30-tag page (bench/template_bench.cpp).
# Usage: bench/template_bench.sh [build folder] [seconds per measurement]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build-template-bench"}
seconds=${2:-2}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DMARROWICK_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target mw_template >/dev/null

libs=$(ls "$build"/libmw_*.a)
c++ -std=c++20 -O2 -DNDEBUG -I"$root/src" -I"$build/generated" \
  "$root/bench/template_bench.cpp" -o "$build/template_bench" \
  -Wl,--start-group $libs -Wl,--end-group -lssl -lcrypto -lz -pthread -ldl
"$build/template_bench" "$seconds"
