#!/bin/sh
# Builds the protocol layer in release mode and measures what a new session costs below
# the session limit and at it (bench/session_cap.cpp): at the limit each new session
# ends the longest idle anonymous one, passing over the members' sessions, or, with
# members' sessions only, the longest idle of those. Goal: the same small constant cost
# whatever the number of sessions and of members among them.
# Usage: bench/session_cap.sh [build folder] [limit] [members] [rounds]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build-session-bench"}
shift $(( $# > 0 ? 1 : 0 ))

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DMARROWICK_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target mw_protocol >/dev/null

libs=$(ls "$build"/libmw_*.a)
c++ -std=c++20 -O2 -DNDEBUG -I"$root/src" -I"$build/generated" \
  "$root/bench/session_cap.cpp" -o "$build/session_cap" \
  -Wl,--start-group $libs -Wl,--end-group -lssl -lcrypto -lz -pthread -ldl
"$build/session_cap" "$@"
