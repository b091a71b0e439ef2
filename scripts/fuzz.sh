#!/usr/bin/env bash
# Builds every libFuzzer target (fuzz/*_fuzz.cpp) with clang into build-fuzz and
# runs each for N seconds (first argument, else $FUZZ_SECONDS, else 30). Seeds come
# from fuzz/corpus/<subsystem>/ when present; new inputs go to a scratch folder so
# the checked-in corpus stays as it is. Fails when a target finds a crash.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-${FUZZ_SECONDS:-30}}"
build=build-fuzz

targets=()
for f in fuzz/*_fuzz.cpp; do
  [ -e "$f" ] || continue
  targets+=("$(basename "$f" .cpp)")
done
if [ "${#targets[@]}" -eq 0 ]; then
  echo "no fuzz targets"
  exit 0
fi

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMARROWICK_FUZZ=ON -DMARROWICK_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target "${targets[@]}"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
for t in "${targets[@]}"; do
  sub="${t%%_*}"
  mkdir -p "$scratch/$t"
  seeds=()
  [ -d "fuzz/corpus/$sub" ] && seeds+=("fuzz/corpus/$sub")
  echo "== $t for ${seconds}s"
  (cd "$scratch" && "$OLDPWD/$build/fuzz/$t" -max_total_time="$seconds" -max_len=70000 \
    -print_final_stats=1 "$scratch/$t" "${seeds[@]/#/$OLDPWD/}")
done
