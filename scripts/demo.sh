#!/usr/bin/env bash
# Builds Marrowick when needed and runs it in the foreground on a demo site:
# data folder ./demo-data, port 8080 (or the first argument). Ctrl+C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
port="${1:-8080}"
scripts/deps.sh build
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DMARROWICK_TESTS=OFF >/dev/null
cmake --build build -j"$(nproc)" --target marrowick
mkdir -p demo-data
# A fresh data folder has an empty MIME table; give the demo the default one so pages
# are served as HTML and their tags are filled in.
if [ ! -f demo-data/mimelisting.lst ]; then
  build/marrowick settings mime defaults --data demo-data >/dev/null
fi
# The demo starts its listeners with the program.
if ! grep -q '^startonstartup=1' demo-data/httpsettings.lst 2>/dev/null; then
  build/marrowick settings set startonstartup=1 --data demo-data >/dev/null
fi
echo "Marrowick serves http://localhost:${port}/ from $(pwd)/demo-data/http/public (Ctrl+C stops it)"
exec build/marrowick serve --data demo-data --port "$port"
