#!/bin/sh
# Measures marrowick side by side with nginx and lighttpd in one run, over loopback,
# without keep-alive, on the same files: every case is run a few times alternately
# against both servers and the median is reported. Writes the table to
# bench/results/<date>.md (or the file given with -o).
#
# Usage: bench/run_all.sh [-r runs] [-s seconds] [-b build folder] [-m marrowick binary]
#                         [-o result file] [case ...]
# Cases: small kasmall tlsnew tlsfull tlska idle page gzpage listing big ranges php bare
# memory (default: all, in that order).
#   small    requests/s for a 1 KiB file, Connection: close  (nginx)
#   kasmall  the same with keep-alive, our clients sending   (nginx, keep-alive)
#            a session cookie
#   tlsnew   1 KiB over HTTPS, a new connection per request  (nginx, HTTPS)
#            (wrk resumes its TLS session on each)
#   tlsfull  1 KiB over HTTPS, a full handshake per request  (nginx, HTTPS)
#            (openssl s_time -new, two clients)
#   tlska    1 KiB over HTTPS with keep-alive                (nginx, HTTPS keep-alive)
#   idle     10,000 idle keep-alive connections, then probes (nginx, keep-alive):
#            held, probe time, server RSS and threads
#   page     requests/s for a page with 30 tags              (nginx SSI)
#   gzpage   the same page asked with Accept-Encoding: gzip  (nginx SSI, gzip)
#   listing  requests/s for the listing of 1000 files        (nginx autoindex)
#   big      MB/s for a 100 MiB file                         (nginx, sendfile)
#   ranges   requests/s for 64 KiB ranges at random places   (nginx, sendfile)
#            of the 100 MiB file (seeking, as a video player does)
#   php      PHP "hello" pages/s through the CGI gateway     (lighttpd mod_cgi)
#   bare     requests/s of the bare listener, short answer   (nginx "return 200")
#   memory   resident memory after 100,000 cookie-less requests and the expiry of
#            their sessions, against the memory before (bench/memory_flood.sh)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
runs=3
seconds=5
out=""
mw_bin=""
while getopts r:s:b:m:o: opt; do
  case $opt in
    r) runs=$OPTARG ;;
    m) mw_bin=$OPTARG ;;
    s) seconds=$OPTARG ;;
    b) build=$OPTARG ;;
    o) out=$OPTARG ;;
    *) sed -n '2,30p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
cases=${*:-small kasmall tlsnew tlsfull tlska idle page gzpage listing big ranges php bare memory}
# The memory case has no other server: it runs on its own after the table.
run_memory=0
case " $cases " in *" memory "*)
  run_memory=1
  cases=$(echo " $cases " | sed 's/ memory / /g')
  ;;
esac
[ "$runs" -ge 1 ] && [ "$runs" -le 20 ] && [ "$seconds" -ge 1 ] && [ "$seconds" -le 60 ] || {
  echo "runs must be 1..20 and seconds 1..60" >&2
  exit 2
}
# lighttpd is needed for the php case only.
needs_lighttpd=0
case " $cases " in *" php "*) needs_lighttpd=1 ;; esac
tools="wrk curl nginx /usr/bin/php-cgi python3 cmake openssl"
[ "$needs_lighttpd" = 1 ] && tools="$tools lighttpd"
for tool in $tools; do
  command -v "$tool" >/dev/null 2>&1 || {
    echo "missing $tool: apt-get install wrk curl nginx-light lighttpd php-cgi" >&2
    exit 1
  }
done

. "$root/bench/compare_common.sh"

work=$(mktemp -d /tmp/mwcompare-XXXXXX)
mw_pid=""
bare_pid=""
lt_pid=""
cleanup() {
  stop_servers
  sleep 0.5
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "building $build ..."
build_binaries
echo "making the site in $work ..."
make_site
make_cert
start_marrowick
start_bare
start_nginx
[ "$needs_lighttpd" = 1 ] && start_lighttpd

mw="http://127.0.0.1:$mw_port"
ng="http://127.0.0.1:$ng_port"
ng2="http://127.0.0.1:$ng_port2"
lt="http://127.0.0.1:${lt_port:-0}"
ngka="http://127.0.0.1:$ng_ka_port"
mws="https://127.0.0.1:$mw_tls_port"
ngs="https://127.0.0.1:$ng_tls_port"

# Every server answers what it is measured on, with the expected content.
check_url "$mw/page.html" "Paragraph 30 of ordinary text with a value: False"
check_url "$ng2/page-ssi.html" "Paragraph 30 of ordinary text with a value:  and"
for u in "$mw/page.html" "$ng2/page-ssi.html"; do
  curl -s --max-time 10 -H "Accept-Encoding: gzip" -D - -o /dev/null "$u" | grep -qi '^Content-Encoding: gzip' ||
    { echo "$u is not compressed" >&2; exit 1; }
done
for u in "$mw/big.bin" "$ng/big.bin"; do
  [ "$(curl -s --max-time 10 -r 1000-66535 -o /dev/null -w '%{http_code} %{size_download}' "$u")" = "206 65536" ] ||
    { echo "$u does not answer a range" >&2; exit 1; }
done
check_url "$mw/list/" "file0999.txt"
check_url "$ng/list/" "file0999.txt"
check_url "$mw/hello.php" "^hello"
[ "$needs_lighttpd" = 1 ] && check_url "$lt/hello.php" "^hello"
check_url "http://127.0.0.1:$bare_port/index.html" "Hello /index.html"
check_url "$ng2/index.html" "Hello /index.html"
for u in "$mw/small.png" "$ng/small.png" "$ngka/small.png" "$mws/small.png" "$ngs/small.png"; do
  [ "$(curl -sk --max-time 10 "$u" | wc -c)" = 1024 ] || { echo "$u is not the 1 KiB file" >&2; exit 1; }
done
for u in "$mw/big.bin" "$ng/big.bin"; do
  [ "$(curl -s --max-time 60 "$u" | wc -c)" = 104857600 ] || { echo "$u is not the 100 MiB file" >&2; exit 1; }
done

ng_pid=$(cat "$work/nginx.pid")

# case -> label, unit, connections, our URL, our process, their URL, their process,
# their name; the extra wrk arguments of a case, if any, come from wrk_extra.
describe() {
  case $1 in
    small) echo "1 KiB file, no keep-alive (Connection: close)|req/s|50|$mw/small.png|$mw_pid|$ng/small.png|$ng_pid|nginx" ;;
    kasmall) echo "1 KiB file, keep-alive, our clients sending a session cookie|req/s|50|$mw/small.png|$mw_pid|$ngka/small.png|$ng_pid|nginx" ;;
    tlsnew) echo "1 KiB over HTTPS, new connection per request (wrk: resumed sessions)|req/s|50|$mws/small.png|$mw_pid|$ngs/small.png|$ng_pid|nginx" ;;
    tlsfull) echo "1 KiB over HTTPS, full handshake per request (openssl s_time -new, 2 clients)|conn/s|2|127.0.0.1:$mw_tls_port|$mw_pid|127.0.0.1:$ng_tls_port|$ng_pid|nginx" ;;
    tlska) echo "1 KiB over HTTPS, keep-alive|req/s|50|$mws/small.png|$mw_pid|$ngs/small.png|$ng_pid|nginx" ;;
    page) echo "30-tag page (nginx: SSI)|req/s|50|$mw/page.html|$mw_pid|$ng2/page-ssi.html|$ng_pid|nginx" ;;
    gzpage) echo "30-tag page, gzip (nginx: SSI, gzip)|req/s|50|$mw/page.html|$mw_pid|$ng2/page-ssi.html|$ng_pid|nginx" ;;
    ranges) echo "64 KiB ranges at random places of 100 MiB|req/s|20|$mw/big.bin|$mw_pid|$ng/big.bin|$ng_pid|nginx" ;;
    listing) echo "listing of 1000 files (nginx: autoindex)|req/s|20|$mw/list/|$mw_pid|$ng/list/|$ng_pid|nginx" ;;
    big) echo "100 MiB file|MB/s|2|$mw/big.bin|$mw_pid|$ng/big.bin|$ng_pid|nginx" ;;
    php) echo "PHP hello page (lighttpd: mod_cgi)|pages/s|4|$mw/hello.php|$mw_pid|$lt/hello.php|$lt_pid|lighttpd" ;;
    bare) echo "bare listener, short answer (nginx: return 200)|req/s|50|http://127.0.0.1:$bare_port/index.html|$bare_pid|$ng2/index.html|$ng_pid|nginx" ;;
    *) echo "unknown case $1" >&2; return 1 ;;
  esac
}

# The wrk arguments a case adds: a header, or a script that writes each request.
wrk_extra() {
  case $1 in
    gzpage) echo "-s $root/bench/gzip.lua" ;;
    ranges) echo "-s $root/bench/random_ranges.lua" ;;
    *) echo "" ;;
  esac
}

# Keep-alive for the cases that measure it.
keeps() {
  case $1 in
    kasmall | tlska) echo 1 ;;
    *) echo 0 ;;
  esac
}

# The session cookie our server gave a client just now.
session_cookie() {
  curl -s --max-time 10 -D - -o /dev/null "$mw/small.png" | tr -d '\r' |
    sed -n 's/^Set-Cookie: \(IDHTTPSESSIONID=[^;]*\).*/\1/p' | head -n1
}

# One measured run: "figure answers cpu-ticks failures".
measure() {
  t0=$(cpu_ticks "$2")
  if [ "$c" = tlsfull ]; then
    r=$(stime_run "$1" "$seconds" /small.png)
  else
    r=$(wrk_run "$1" "$conns" "$seconds" $extra)
  fi
  t1=$(cpu_ticks "$2")
  set -- $r
  if [ "$unit" = "MB/s" ]; then f=$2; else f=$1; fi
  echo "$f $4 $((t1 - t0)) $3"
}

# Resident memory (KiB, summed) and threads of a server: the process and its children.
server_memory() {
  for p in "$1" $(cat "/proc/$1/task/"*/children 2>/dev/null); do
    [ -r "/proc/$p/status" ] && awk '/^VmRSS:/ { r = $2 } /^Threads:/ { t = $2 } END { print r + 0, t + 0 }' "/proc/$p/status"
  done | awk '{ r += $1; t += $2 } END { print r + 0, t + 0 }'
}

# 10,000 idle keep-alive connections against one server, then probes on new
# connections: "held probe-median-ms probe-max-ms still-answering rss-before-KiB
# rss-held-KiB threads-before threads-held".
idle_run() {
  port=$1
  pid=$2
  set -- $(server_memory "$pid")
  before="$1 $2"
  pause="$work/idle.pause"
  : >"$pause"
  rm -f "$work/idle.out"
  timeout -k 5 600 python3 "$root/bench/idle_keepalive.py" "$port" 10000 /small.png 20 --pause "$pause" >"$work/idle.out" &
  idle_pid=$!
  while [ ! -s "$pause" ] && kill -0 "$idle_pid" 2>/dev/null; do sleep 0.5; done
  set -- $(server_memory "$pid")
  held="$1 $2"
  rm -f "$pause"
  wait "$idle_pid" || true
  set -- $(cat "$work/idle.out") $before $held
  # held N/M median max still_answering K rss0 thr0 rss1 thr1
  echo "$2 $3 $4 $6 $7 $9 $8 ${10}"
}

date_stamp=$(date '+%Y-%m-%d')
[ -n "$out" ] || { mkdir -p "$root/bench/results"; out="$root/bench/results/$date_stamp.md"; }
rows="$work/rows"
: >"$rows"
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

for c in $cases; do
  [ "$c" = idle ] && continue
  IFS='|' read -r label unit conns our_url our_pid their_url their_pid their_name <<EOF
$(describe "$c")
EOF
  extra=$(wrk_extra "$c")
  keepalive=$(keeps "$c")
  ours=""
  theirs=""
  our_cpu=""
  their_cpu=""
  fails=0
  load_before=$(load1)
  i=0
  # Alternate the two servers so that a change in the machine's load hits both.
  while [ $i -lt "$runs" ]; do
    # A cookie of a live session, asked for before each run (sessions time out). wrk
    # drops a -H header without a blank after its colon, so a script sets it.
    if [ "$c" = kasmall ]; then
      printf 'wrk.headers["Cookie"] = "%s"\n' "$(session_cookie)" >"$work/cookie.lua"
      extra="-s $work/cookie.lua"
    fi
    set -- $(measure "$our_url" "$our_pid")
    ours="$ours $1"
    our_cpu="$our_cpu $(cpu_us "$3" "$2")"
    fails=$((fails + $4))
    [ "$c" = kasmall ] && extra=""
    set -- $(measure "$their_url" "$their_pid")
    theirs="$theirs $1"
    their_cpu="$their_cpu $(cpu_us "$3" "$2")"
    fails=$((fails + $4))
    i=$((i + 1))
  done
  load_after=$(load1)
  m_ours=$(median $ours)
  m_theirs=$(median $theirs)
  q=$(ratio "$m_ours" "$m_theirs")
  c_ours=$(median $our_cpu)
  c_theirs=$(median $their_cpu)
  line="| $label | $unit | $conns | $m_ours |$ours | $their_name | $m_theirs |$theirs | **$q** | $c_ours | $c_theirs | $fails | $load_before / $load_after |"
  echo "$line" >>"$rows"
  echo "$c: marrowick $m_ours, $their_name $m_theirs $unit, ratio $q; server CPU us/answer $c_ours vs $c_theirs (runs:$ours /$theirs; failures $fails; load $load_before/$load_after)"
done

idle_rows=""
case " $cases " in
  *" idle "*)
    load_before=$(load1)
    # A fresh process, so that the sessions and threads of the cases before do not count.
    kill -TERM "$mw_pid" && wait "$mw_pid" 2>/dev/null || true
    start_marrowick_again
    set -- $(idle_run "$mw_port" "$mw_pid")
    idle_rows="| marrowick | $1 | $2 | $3 | $4 | $((${5} / 1024)) | $((${6} / 1024)) | $7 | $8 | $(nproc) |"
    echo "idle: marrowick held $1, probe median $2 ms (max $3), still answering $4, RSS $(($5 / 1024)) -> $(($6 / 1024)) MiB, threads $7 -> $8"
    set -- $(idle_run "$ng_ka_port" "$ng_pid")
    idle_rows="$idle_rows
| nginx (master + 2 workers) | $1 | $2 | $3 | $4 | $((${5} / 1024)) | $((${6} / 1024)) | $7 | $8 | $(nproc) |"
    echo "idle: nginx held $1, probe median $2 ms (max $3), still answering $4, RSS $(($5 / 1024)) -> $(($6 / 1024)) MiB, threads $7 -> $8"
    idle_load="$load_before / $(load1)"
    ;;
esac

{
  echo "# Side-by-side benchmark, $(date '+%Y-%m-%d %H:%M')"
  echo
  echo "Machine: $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), shared with other work;"
  echo "load average at start $load_start, at end $(cut -d' ' -f1-3 /proc/loadavg)."
  echo "Commit: $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)$(git -C "$root" diff --quiet HEAD -- src 2>/dev/null || echo ' (with uncommitted changes in src/)')."
  echo "Servers: marrowick (${mw_bin:-Release, ${build#"$root"/}/marrowick}), $(nginx -v 2>&1 | sed 's/.*: //') (2 workers, sendfile, access log off),"
  if [ "$needs_lighttpd" = 1 ]; then
    echo "$(lighttpd -v 2>&1 | head -n1 | cut -d' ' -f1) (mod_cgi), $(/usr/bin/php-cgi -v | head -n1 | cut -d' ' -f1-2) for both PHP figures."
  fi
  echo "Marrowick runs with keepalive=1 (keepalivetimeout 60 s); nginx's keep-alive and HTTPS block keeps"
  echo "connections 60 s and 1000 requests and offers TLS 1.2 and 1.3, as marrowick does (both settle on"
  echo "TLS 1.3 with X25519), with the same RSA 2048 certificate. Rates on a loaded machine favour the"
  echo "server with more runnable threads; the CPU figures do not."
  echo "Client: wrk, 2 threads, \"Connection: close\" on every request except the keep-alive cases, $runs runs of $seconds s per server, alternating;"
  echo "the figure is the median of the runs (all runs listed). Loopback only. \"CPU us\" is the"
  echo "server's own processor time (user + system, with its children: nginx workers, CGI"
  echo "programs) per successful answer, median of the runs; it depends less on the"
  echo "machine's other load than the rates do."
  echo
  echo "| case | unit | connections | marrowick | runs | other | other's figure | runs | ours/theirs | our CPU us | their CPU us | failed answers | load before / after |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
  cat "$rows"
  if [ -n "$idle_rows" ]; then
    echo
    echo "10,000 idle keep-alive connections (each asked for the 1 KiB file once), then 20 probes on"
    echo "new connections; every held connection asked again at the end (\"still answering\")."
    echo "Load before / after: $idle_load."
    echo
    echo "| server | held | probe median ms | probe max ms | still answering | RSS before MiB | RSS held MiB | threads before | threads held | cores |"
    echo "|---|---|---|---|---|---|---|---|---|---|"
    echo "$idle_rows"
  fi
} >"$out"
if [ "$run_memory" = 1 ]; then
  stop_servers
  "$root/bench/memory_flood.sh" -b "$build" -m "${mw_bin:-$build/marrowick}" -o "$work/memory.md"
  { echo; tail -n +3 "$work/memory.md"; } >>"$out"
fi
echo "written $out"
