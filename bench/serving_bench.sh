#!/bin/sh
# The serving path side by side with nginx (bench/nginx-serving.conf, two workers) on
# the same files over loopback, without keep-alive: a 1 KiB file (req/s), a page with
# 30 tags (req/s; nginx sends it untouched), a 100 MiB file (MB/s) and the listing of a
# folder of 1000 files (req/s; nginx autoindex). Loaded by wrk. Results are printed and
# appended to <build>/serving_bench.results.
# Usage: bench/serving_bench.sh [build folder] [seconds] [connections]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build-serving-bench"}
seconds=${2:-5}
conns=${3:-50}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DMARROWICK_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target marrowick >/dev/null

work=$(mktemp -d /tmp/mwbench-XXXXXX)
mw_pid=""
cleanup() {
  [ -n "$mw_pid" ] && kill -TERM "$mw_pid" 2>/dev/null && wait "$mw_pid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill -QUIT "$(cat "$work/nginx.pid")" 2>/dev/null || true
  sleep 0.5
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_port() {
  for _ in $(seq 1 100); do
    if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$1),1)" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  echo "port $1 never opened" >&2
  exit 1
}

# The site, readable by nginx's workers too.
site="$work/site"
mkdir -p "$site/list" "$work/data"
head -c 1024 /dev/urandom >"$site/small.png"
head -c 104857600 /dev/zero >"$site/big.bin"
i=0
while [ $i -lt 1000 ]; do
  : >"$site/list/file$(printf '%04d' $i).txt"
  i=$((i + 1))
done
{
  echo "<html><body>"
  i=0
  while [ $i -lt 10 ]; do
    echo "<p>||IP ||HOST ||DOCUMENT</p>"
    i=$((i + 1))
  done
  echo "</body></html>"
} >"$site/page.html"
chmod -R a+rX "$work"

mw_port=$(free_port)
printf '[settings]\r\nhttpport=%s\r\nstartonstartup=1\r\nhomedirectory=%s/\r\nreplacedata=1\r\nbrowsefolders=1\r\n' \
  "$mw_port" "$site" >"$work/data/httpsettings.lst"
printf '.html=text/html\r\n.png=image/png\r\n.bin=application/octet-stream\r\n.txt=text/plain\r\n' \
  >"$work/data/mimelisting.lst"
"$build/marrowick" serve --data "$work/data" >/dev/null 2>&1 &
mw_pid=$!

ng_port=$(free_port)
sed -e "s#@PORT@#$ng_port#g" -e "s#@SITE@#$site#g" -e "s#@WORK@#$work#g" \
  "$root/bench/nginx-serving.conf" >"$work/nginx.conf"
nginx -c "$work/nginx.conf" -e "$work/nginx-error.log"

wait_port "$mw_port"
wait_port "$ng_port"

# wrk's figures: requests per second, and the transfer rate in MB/s.
measure() {
  url=$1
  c=$2
  wrk -t2 -c"$c" -d"${seconds}s" -H "Connection: close" "$url" | awk '
    /Requests\/sec/ { rps = $2 }
    /Transfer\/sec/ {
      v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[A-Za-z]+/, "", v)
      f = 1 / 1048576
      if (unit == "KB") f = 1 / 1024
      if (unit == "MB") f = 1
      if (unit == "GB") f = 1024
      mbs = v * f
    }
    END { printf "%s %.1f\n", rps, mbs }'
}

stamp=$(date '+%Y-%m-%d %H:%M:%S')
report() {
  line="$stamp $1 marrowick=$2 nginx=$3"
  echo "$line"
  echo "$line" >>"$build/serving_bench.results"
}

for case in "small.png req/s $conns" "page.html req/s $conns" "list/ req/s $conns" \
  "big.bin MB/s 2"; do
  set -- $case
  mw=$(measure "http://127.0.0.1:$mw_port/$1" "$3")
  ng=$(measure "http://127.0.0.1:$ng_port/$1" "$3")
  if [ "$2" = "MB/s" ]; then
    report "$1 MB/s" "$(echo "$mw" | cut -d' ' -f2)" "$(echo "$ng" | cut -d' ' -f2)"
  else
    report "$1 req/s" "$(echo "$mw" | cut -d' ' -f1)" "$(echo "$ng" | cut -d' ' -f1)"
  fi
done
