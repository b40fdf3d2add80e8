#!/usr/bin/env bash
# Requests per second for a tiny route of our HTTP server, beside the same figure for lighttpd
# serving a tiny static file, measured in the same run with wrk on 127.0.0.1 only; then the
# latency at low load (one connection, one request at a time): median and 99th percentile.
#   HTTP_TINY_SERVER  the bench server program (default: next to WENDRIX_BIN's build, or
#                     build/bench/bench/http_tiny_server)
#   DURATION THREADS CONNECTIONS   wrk settings (default 5 s, 4 threads, 50 connections)
#   LOW_CONNECTIONS                connections for the low-load latency (default 1)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -n "${HTTP_TINY_SERVER:-}" ]; then
  server=$HTTP_TINY_SERVER
elif [ -n "${WENDRIX_BIN:-}" ]; then
  server="$(dirname "$WENDRIX_BIN")/../../bench/http_tiny_server"
else
  server="$root/build/bench/bench/http_tiny_server"
fi
duration=${DURATION:-5}
threads=${THREADS:-4}
connections=${CONNECTIONS:-50}
low=${LOW_CONNECTIONS:-1}

for tool in wrk lighttpd; do
  command -v "$tool" >/dev/null || { echo "http_load: $tool is not installed (scripts/setup)" >&2; exit 1; }
done
[ -x "$server" ] || { echo "http_load: $server not built (scripts/dev bench)" >&2; exit 1; }

bench=http_load
. "$root/bench/lib.sh"
bench_start

# Our server on a free port of its own choosing.
"$server" 127.0.0.1:0 >"$tmp/port" &
pids+=($!)
for _ in $(seq 100); do [ -s "$tmp/port" ] && break; sleep 0.05; done
ours=$(head -n1 "$tmp/port")
[ -n "$ours" ] || { echo "http_load: the bench server did not start" >&2; exit 1; }

# lighttpd on the first free port from 20080 up, serving a 3-byte file.
lport=$(free_port 20080)
mkdir -p "$tmp/www"
printf 'ok\n' >"$tmp/www/tiny.txt"
cat >"$tmp/lighttpd.conf" <<CONF
server.document-root = "$tmp/www"
server.bind = "127.0.0.1"
server.port = $lport
server.errorlog = "$tmp/lighttpd.log"
server.max-keep-alive-requests = 100000
mimetype.assign = (".txt" => "text/plain; charset=utf-8")
CONF
lighttpd -D -f "$tmp/lighttpd.conf" &
pids+=($!)
wait_port "$lport"

rps() {  # rps <url>: wrk's requests per second
  local out
  out=$(wrk -t"$threads" -c"$connections" -d"${duration}s" "$1")
  if ! grep -q '^Requests/sec:' <<<"$out"; then
    echo "http_load: wrk failed for $1: $out" >&2
    exit 1
  fi
  if grep -q 'Non-2xx\|Socket errors' <<<"$out"; then echo "$out" | grep 'Non-2xx\|Socket errors' >&2; fi
  awk '/^Requests\/sec:/ {print $2}' <<<"$out"
}

curl -fsS "http://127.0.0.1:$ours/tiny" >/dev/null
curl -fsS "http://127.0.0.1:$lport/tiny.txt" >/dev/null
wendrix=$(rps "http://127.0.0.1:$ours/tiny")
lighty=$(rps "http://127.0.0.1:$lport/tiny.txt")
printf 'http_load: wrk -t%s -c%s -d%ss, 3-byte answers on 127.0.0.1\n' "$threads" "$connections" "$duration"
printf '  %-28s %12s req/s\n' "wendrix http (GET /tiny)" "$wendrix" "lighttpd (static tiny.txt)" "$lighty"
awk -v a="$wendrix" -v b="$lighty" 'BEGIN { printf "  %-28s %12.2f\n", "ratio wendrix/lighttpd", a / b }'

latency() {  # latency <url>: "p50 p99" in microseconds at low load
  local out
  out=$(wrk -t1 -c"$low" -d"${duration}s" --latency "$1")
  awk '
    function us(v) { if (v ~ /us$/) return v + 0; if (v ~ /ms$/) return v * 1000; return v * 1000000 }
    $1 == "50%" { p50 = us($2) } $1 == "99%" { p99 = us($2) }
    END { printf "%d %d\n", p50, p99 }' <<<"$out"
}
read -r w50 w99 < <(latency "http://127.0.0.1:$ours/tiny")
read -r l50 l99 < <(latency "http://127.0.0.1:$lport/tiny.txt")
printf 'http_load: latency at low load (wrk -t1 -c%s -d%ss)\n' "$low" "$duration"
printf '  %-28s p50 %6s us  p99 %6s us\n' "wendrix http (GET /tiny)" "$w50" "$w99" "lighttpd (static tiny.txt)" "$l50" "$l99"
awk -v a="$w50" -v b="$l50" -v c="$w99" -v d="$l99" 'BEGIN { printf "  %-28s p50 %6.2f     p99 %6.2f (target: p99 at most 1)\n", "ratio wendrix/lighttpd", a / b, c / d }'
