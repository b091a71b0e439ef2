#!/bin/sh
# Builds the stores in release mode and measures loading and saving large member and
# monitored-file tables (bench/store_files.cpp), and the longest wait of a request
# for the store's lock during a save.
# Usage: bench/store_files.sh [build folder] [entries, default 100000]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build-store-bench"}
entries=${2:-100000}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DMARROWICK_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target mw_accounts mw_stats >/dev/null

libs=$(ls "$build"/libmw_*.a)
c++ -std=c++20 -O2 -DNDEBUG -I"$root/src" -I"$build/generated" \
  "$root/bench/store_files.cpp" -o "$build/store_files" \
  -Wl,--start-group $libs -Wl,--end-group -lssl -lcrypto -lz -pthread -ldl
"$build/store_files" "$entries"
