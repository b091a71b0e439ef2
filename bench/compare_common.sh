# Helpers for the side-by-side benchmarks (sourced by bench/run_all.sh): the test site,
# the servers (marrowick, the bare listener, nginx, lighttpd) on free loopback ports in
# a temporary folder, bounded wrk runs and the median of repeated runs.
# The caller sets: root (the repository), build (the build folder), work (a fresh
# temporary folder).

# A free TCP port on the loopback address.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Waits until something accepts on 127.0.0.1:$1 (at most 10 s).
wait_port() {
  for _ in $(seq 1 100); do
    if python3 -c "import socket; socket.create_connection(('127.0.0.1',$1),1).close()" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  echo "port $1 never opened" >&2
  return 1
}

# Fails when the URL does not answer 200 or its body lacks the expected text.
check_url() {
  url=$1
  expect=$2
  body=$(curl -s --max-time 10 -o - -w '\n%{http_code}' "$url") || {
    echo "no answer from $url" >&2
    return 1
  }
  code=$(printf '%s\n' "$body" | tail -n1)
  if [ "$code" != 200 ] || ! printf '%s' "$body" | grep -q -- "$expect"; then
    echo "unexpected answer from $url (status $code, expected text: $expect)" >&2
    printf '%s\n' "$body" | head -c 600 >&2
    echo >&2
    return 1
  fi
}

# Builds the release binary and the bare listener (bench/protocol_server.cpp).
build_binaries() {
  # A new build folder leaves the tests out; an existing one keeps its choice.
  if [ -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  else
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DMARROWICK_TESTS=OFF >/dev/null
  fi
  cmake --build "$build" -j2 --target marrowick >/dev/null
  libs=$(ls "$build"/libmw_*.a)
  if [ ! -x "$build/protocol_server" ] ||
    [ -n "$(find "$root/bench/protocol_server.cpp" $libs -newer "$build/protocol_server" 2>/dev/null)" ]; then
    c++ -std=c++20 -O2 -DNDEBUG -I"$root/src" -I"$build/generated" \
      "$root/bench/protocol_server.cpp" -o "$build/protocol_server" \
      -Wl,--start-group $libs -Wl,--end-group -lssl -lcrypto -lz -pthread -ldl
  fi
}

# The one site every server serves: a 1 KiB file, a 100 MiB file, a folder of 1000
# files, a page with 30 tags and its SSI twin, and a PHP "hello" page.
make_site() {
  site="$work/site"
  mkdir -p "$site/list" "$work/data" "$work/lighttpd-up"
  head -c 1024 /dev/urandom >"$site/small.png"
  head -c 104857600 /dev/zero >"$site/big.bin"
  i=0
  while [ $i -lt 1000 ]; do
    : >"$site/list/file$(printf '%04d' $i).txt"
    i=$((i + 1))
  done
  # Six request facts five times over; the SSI page names the same values with
  # nginx's variables. The surrounding text is the same in both pages.
  python3 - "$site" <<'EOF'
import sys
site = sys.argv[1]
ours = ["||IP", "||PORT", "||DOCUMENT", "||AGENT", "||DATE", "||SECURE"]
ssi = ['<!--# echo var="remote_addr" -->', '<!--# echo var="remote_port" -->',
       '<!--# echo var="document_uri" -->', '<!--# echo var="http_user_agent" -->',
       '<!--# echo var="date_local" -->', '<!--# echo var="https" default="" -->']
def page(tags, head):
    out = ["<html><head><title>Bench</title></head><body>", head]
    n = 0
    for _ in range(5):
        for t in tags:
            n += 1
            out.append("<p>Paragraph %d of ordinary text with a value: %s and some more "
                       "words to make the page look like a page.</p>" % (n, t))
    text = "\r\n".join(out) + "\r\n"
    while len(text) < 4096:
        text += "<p>Filler text without any tag in it at all.</p>\r\n"
    return text + "</body></html>\r\n"
open(site + "/page.html", "w").write(page(ours, ""))
open(site + "/page-ssi.html", "w").write(page(ssi, '<!--# config timefmt="%Y-%m-%d" -->'))
EOF
  printf '<?php echo "hello"; ?>\n' >"$site/hello.php"
  chmod -R a+rX "$work"
}

# Marrowick on its own data folder: tags on, listings on, PHP through /usr/bin/php-cgi,
# persistent connections on (a client asking "Connection: close" still gets one answer
# per connection), HTTPS on its own port with the certificate nginx uses.
start_marrowick() {
  mw_port=$(free_port)
  mw_tls_port=$(free_port)
  printf '[settings]\r\nhttpport=%s\r\nstartonstartup=1\r\nhomedirectory=%s/\r\nreplacedata=1\r\nbrowsefolders=1\r\nphpcompiler=/usr/bin/php-cgi\r\nphpinipath=\r\nkeepalive=1\r\nkeepalivetimeout=60000\r\ncerthttps=1\r\nhttpsport=%s\r\ncertroot=%s\r\ncertcert=%s\r\ncertkey=%s\r\ncertpassword=\r\n' \
    "$mw_port" "$site" "$mw_tls_port" "$work/cert.pem" "$work/cert.pem" "$work/key.pem" >"$work/data/httpsettings.lst"
  printf '.html=text/html\r\n.png=image/png\r\n.bin=application/octet-stream\r\n.txt=text/plain\r\n' \
    >"$work/data/mimelisting.lst"
  "${mw_bin:-$build/marrowick}" serve --data "$work/data" >"$work/marrowick.out" 2>&1 &
  mw_pid=$!
  wait_port "$mw_port"
  wait_port "$mw_tls_port"
}

# Starts marrowick again on the same data folder and ports.
start_marrowick_again() {
  "${mw_bin:-$build/marrowick}" serve --data "$work/data" >>"$work/marrowick.out" 2>&1 &
  mw_pid=$!
  wait_port "$mw_port"
  wait_port "$mw_tls_port"
}

# The certificate and key both servers use over HTTPS (RSA 2048, as most sites have).
make_cert() {
  openssl req -x509 -newkey rsa:2048 -days 2 -nodes -subj /CN=localhost \
    -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1
}

# The bare listener: the protocol layer answering a short page, no sessions.
start_bare() {
  "$build/protocol_server" 0 0 >"$work/bare.out" 2>/dev/null &
  bare_pid=$!
  bare_port=""
  for _ in $(seq 1 100); do
    bare_port=$(head -n1 "$work/bare.out")
    [ -n "$bare_port" ] && break
    sleep 0.1
  done
  wait_port "$bare_port"
}

# nginx from bench/nginx-serving.conf (two workers, sendfile, no access log, no
# keep-alive, autoindex for /list/), plus a second server block on another port for
# the SSI page and the bare answer (ssi is kept off the first block so that the
# listings are not filtered).
start_nginx() {
  ng_port=$(free_port)
  ng_port2=$(free_port)
  ng_ka_port=$(free_port)
  ng_tls_port=$(free_port)
  cat >"$work/nginx-more.conf" <<EOF
server {
  listen 127.0.0.1:$ng_port2 backlog=4096;
  root $site;
  location = /page-ssi.html {
    ssi on;
    gzip on;
  }
  location = /index.html {
    default_type text/html;
    return 200 "<html><body>Hello /index.html</body></html>";
  }
}
# Persistent connections as marrowick keeps them (60 s, 1000 requests), over HTTP and
# HTTPS (the same certificate, the same versions offered (TLS 1.2 and 1.3: both servers
# speak 1.3), X25519 as the key exchange, as both libraries choose).
server {
  listen 127.0.0.1:$ng_ka_port backlog=4096;
  listen 127.0.0.1:$ng_tls_port ssl backlog=4096;
  ssl_certificate $work/cert.pem;
  ssl_certificate_key $work/key.pem;
  ssl_ecdh_curve X25519:prime256v1;
  ssl_protocols TLSv1.2 TLSv1.3;
  keepalive_timeout 60s;
  keepalive_requests 1000;
  root $site;
}
EOF
  sed -e "s#@PORT@#$ng_port#g" -e "s#@SITE@#$site#g" -e "s#@WORK@#$work#g" \
    -e "s#^http {#http {\n  include $work/nginx-more.conf;#" \
    "$root/bench/nginx-serving.conf" >"$work/nginx.conf"
  grep -q "include $work/nginx-more.conf" "$work/nginx.conf" || {
    echo "bench/nginx-serving.conf has no 'http {' line to extend" >&2
    return 1
  }
  nginx -c "$work/nginx.conf" -e "$work/nginx-error.log"
  wait_port "$ng_port"
  wait_port "$ng_port2"
  wait_port "$ng_ka_port"
  wait_port "$ng_tls_port"
}

# lighttpd with mod_cgi running .php through the same /usr/bin/php-cgi.
start_lighttpd() {
  lt_port=$(free_port)
  cat >"$work/lighttpd.conf" <<EOF
server.modules = ( "mod_cgi" )
server.document-root = "$site"
server.bind = "127.0.0.1"
server.port = $lt_port
server.pid-file = "$work/lighttpd.pid"
server.errorlog = "$work/lighttpd-error.log"
server.upload-dirs = ( "$work/lighttpd-up" )
server.max-keep-alive-requests = 0
server.listen-backlog = 4096
mimetype.assign = ( ".html" => "text/html" )
cgi.assign = ( ".php" => "/usr/bin/php-cgi" )
EOF
  lighttpd -D -f "$work/lighttpd.conf" >"$work/lighttpd.out" 2>&1 &
  lt_pid=$!
  wait_port "$lt_port"
}

# Ends what start_* started, each by its own process id.
stop_servers() {
  if [ -n "${mw_pid:-}" ]; then kill -TERM "$mw_pid" 2>/dev/null && wait "$mw_pid" 2>/dev/null; fi
  if [ -n "${bare_pid:-}" ]; then kill -TERM "$bare_pid" 2>/dev/null && wait "$bare_pid" 2>/dev/null; fi
  if [ -n "${lt_pid:-}" ]; then kill -TERM "$lt_pid" 2>/dev/null && wait "$lt_pid" 2>/dev/null; fi
  if [ -f "$work/nginx.pid" ]; then kill -QUIT "$(cat "$work/nginx.pid")" 2>/dev/null; fi
  mw_pid=""
  bare_pid=""
  lt_pid=""
  return 0
}

# One bounded wrk run without keep-alive (with it when the caller sets keepalive=1):
# prints "requests/s MB/s failures answers",
# where requests/s counts only 2xx/3xx answers, failures adds up the other answers
# and the socket errors, and answers is the number of 2xx/3xx answers. Arguments after
# the first three go to wrk (a header, a script). wrk stops itself after the duration;
# timeout ends it should it hang.
wrk_run() {
  url=$1
  conns=$2
  secs=$3
  shift 3
  if [ "${keepalive:-0}" != 1 ]; then set -- -H "Connection: close" "$@"; fi
  timeout -k 5 $((secs + 30)) wrk -t2 -c"$conns" -d"${secs}s" --timeout 10s \
    "$@" "$url" 2>&1 | awk '
    / requests in / { total = $1; sub(/,$/, "", total) }
    /Non-2xx or 3xx/ { bad = $NF }
    /Socket errors/ { gsub(/,/, ""); sock = $4 + $6 + $8 + $10 }
    /Requests\/sec/ { rps = $2 }
    /Transfer\/sec/ {
      v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[A-Za-z]+/, "", v)
      f = 1 / 1048576
      if (unit == "KB") f = 1 / 1024
      if (unit == "MB") f = 1
      if (unit == "GB") f = 1024
      mbs = v * f
    }
    END {
      if (total > 0 && bad > 0) { rps = rps * (total - bad) / total; mbs = mbs * (total - bad) / total }
      printf "%.1f %.1f %d %d\n", rps + 0, mbs + 0, bad + sock, total - bad }'
}

# Full TLS handshakes: two openssl s_time clients side by side, each opening a new
# connection without a session to resume for every request; prints "connections/s 0
# failures connections" like wrk_run.
stime_run() {
  hostport=$1
  secs=$2
  path=$3
  timeout -k 5 $((secs + 30)) openssl s_time -connect "$hostport" -new -time "$secs" -www "$path" \
    >"$work/stime.1" 2>&1 &
  stime_pid=$!
  timeout -k 5 $((secs + 30)) openssl s_time -connect "$hostport" -new -time "$secs" -www "$path" \
    >"$work/stime.2" 2>&1
  wait "$stime_pid" || true
  cat "$work/stime.1" "$work/stime.2" | awk -v secs="$secs" '
    / connections in .* real seconds/ { n += $1 }
    END { printf "%.1f 0 0 %d\n", n / secs, n }'
}

# CPU time, in clock ticks, that the processes given and their children (nginx's
# workers) have used so far, with that of their ended children (CGI programs).
cpu_ticks() {
  for p in "$@"; do
    echo "$p"
    cat "/proc/$p/task/"*/children 2>/dev/null | tr ' ' '\n'
  done | sort -u | while read -r p; do
    [ -n "$p" ] && [ -r "/proc/$p/stat" ] && sed 's/^.*) //' "/proc/$p/stat" 2>/dev/null
  done | awk '{ t += $12 + $13 + $14 + $15 } END { print t + 0 }'
}

# Server CPU microseconds per answer from a tick count and a number of answers.
cpu_us() {
  awk -v t="$1" -v n="$2" -v hz="$(getconf CLK_TCK)" 'BEGIN {
    if (n > 0) printf "%.1f\n", t * 1000000 / hz / n; else print 0 }'
}

# The median of the numbers given as arguments.
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) { print 0; exit }
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# The ratio ours/theirs with two decimals ("-" when theirs is 0).
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f\n", a / b; else print "-" }'
}

# One-minute load average.
load1() {
  cut -d' ' -f1 /proc/loadavg
}
