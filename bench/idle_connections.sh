#!/usr/bin/env bash
# A visitor's page beside a client that holds the HTTP server's connections idle, as a ratio to
# the same page on a quiet server (the target is under 2, with every page answered). One holder
# (bench/idle_holder, at the lowest CPU priority as in bench/ssh_shares.sh) opens CONNS
# keep-alive connections from one address, asks for /healthz on each, keeps each open and idle
# and asks again every PERIOD seconds; a connection the server closes it opens again at its next
# period, or at once with REOPEN=now.
# The visitor asks for the home page RUNS times, a new connection each time, PAUSE seconds apart.
# Two cases against
# wendrix serve on 127.0.0.1 with its own connection limit (4096 where the descriptor limit
# allows):
#   direct  the holder is 127.0.2.1, the visitor 127.0.1.1: two clients
#   proxy   127.0.2.1 is the trusted proxy; the holder and the visitor both come through it
#           (the visitor's request names its own address in X-Forwarded-For), so only the
#           holder's idleness makes room
# Each case prints the visitor's median and slowest time quiet and held, their ratios, what the
# holder got (connections open, answers, connections the server closed) and the server's
# threads and descriptors while held.
#   WENDRIX_BIN   the wendrix program (default build/bench/src/cmd/wendrix)
#   IDLE_HOLDER   the holder (default: beside WENDRIX_BIN's build, bench/idle_holder)
#   CONNS         the holder's connections (default 4096)
#   PERIOD        seconds between the holder's requests on a connection (default 100)
#   REOPEN        "period" (default) or "now": when the holder opens a closed connection again
#   RUNS          the visitor's pages per measurement (default 30)
#   PAUSE         seconds between the visitor's pages (default 1: the held pages span the 30 s
#                 after which the holder's own idle connections may give way to its waiting
#                 ones)
#   CASES         the cases to run (default "direct proxy")
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
wendrix=${WENDRIX_BIN:-$root/build/bench/src/cmd/wendrix}
holder_bin=${IDLE_HOLDER:-$(dirname "$wendrix")/../../bench/idle_holder}
conns=${CONNS:-4096}
period=${PERIOD:-100}
reopen=${REOPEN:-period}
pause=${PAUSE:-1}
runs=${RUNS:-30}
cases=" ${CASES:-direct proxy} "

command -v curl >/dev/null || { echo "idle_connections: curl is not installed (scripts/setup)" >&2; exit 1; }
[ -x "$wendrix" ] || { echo "idle_connections: $wendrix not built (scripts/dev bench)" >&2; exit 1; }
[ -x "$holder_bin" ] || { echo "idle_connections: $holder_bin not built (scripts/dev bench)" >&2; exit 1; }

bench=idle_connections
. "$root/bench/lib.sh"
bench_start
# The holder's sockets and the server's: both need more than the usual 1024 descriptors.
ulimit -n "$(ulimit -Hn)"

# pages <from> <out> <header> <pause>: RUNS home pages from the local address, one "code seconds"
# a line, with a pause of that many seconds after each.
pages() {
  local from=$1 out=$2 header=$3 pause=$4
  : >"$out"
  for _ in $(seq "$runs"); do
    curl -s -o /dev/null --max-time 20 --interface "$from" -H "$header" \
      -w '%{http_code} %{time_total}\n' "http://127.0.0.1:$port/" >>"$out" || true
    sleep "$pause"
  done
}
# stat_of <file> <median|slowest>: of the answered pages; nothing when none was answered.
stat_of() {
  local times
  times=$(awk '$1 == "200" { print $2 }' "$1")
  [ -n "$times" ] || return 0
  printf '%s\n' "$times" | "$2" | awk 'NF { printf "%.4f\n", $1 }'
}
unanswered() { awk '$1 != "200"' "$1" | wc -l; }

run_case() {
  local name=$1 visitor=$2 header=$3 holder_header=$4 extra=$5
  port=$(free_port 24080)
  rm -rf "$tmp/state" "$tmp/storage"
  { dev_config "$port"; printf '%s' "$extra"; } >"$tmp/config.yml"
  "$wendrix" serve --config "$tmp/config.yml" >"$tmp/wendrix-$name.log" 2>&1 &
  local server=$!
  pids+=("$server")
  wait_port "$port"
  curl -s -o /dev/null "http://127.0.0.1:$port/"  # Templates and caches warm.

  pages "$visitor" "$tmp/quiet" "$header" "$pause"

  nice -n 19 "$holder_bin" "$port" 127.0.2.1 "$conns" "$period" "$reopen" "$holder_header" >"$tmp/holder" &
  local holder=$!
  pids+=("$holder")
  # Until every connection was answered once, or a minute.
  for _ in $(seq 600); do
    local got
    got=$(tail -n 1 "$tmp/holder" 2>/dev/null | awk '{print $4}')
    [ -n "$got" ] && [ "$got" -ge "$conns" ] && break
    sleep 0.1
  done
  local threads fds
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$server/status")
  fds=$(ls "/proc/$server/fd" | wc -l)
  pages "$visitor" "$tmp/held" "$header" "$pause"
  local held_line
  held_line=$(tail -n 1 "$tmp/holder")
  kill "$holder" "$server" 2>/dev/null || true
  wait "$holder" "$server" 2>/dev/null || true

  local q qs h hs
  q=$(stat_of "$tmp/quiet" median)
  qs=$(stat_of "$tmp/quiet" slowest)
  h=$(stat_of "$tmp/held" median)
  hs=$(stat_of "$tmp/held" slowest)
  printf '  %-7s quiet: median %s s, slowest %s s (%s of %s unanswered)\n' "$name" "${q:--}" \
    "${qs:--}" "$(unanswered "$tmp/quiet")" "$runs"
  printf '  %-7s held:  median %s s, slowest %s s (%s of %s unanswered in 20 s)\n' "" "${h:--}" \
    "${hs:--}" "$(unanswered "$tmp/held")" "$runs"
  if [ -n "$q" ] && [ -n "$h" ]; then
    printf '  %-7s ratio held/quiet: median %s, slowest/quiet median %s (target: under 2)\n' "" \
      "$(ratio "$q" "$h")" "$(ratio "$q" "$hs")"
  else
    printf '  %-7s ratio held/quiet: none, no page answered (target: under 2)\n' ""
  fi
  printf '  %-7s holder: %s; server: %s threads, %s descriptors\n' "" "$held_line" "$threads" "$fds"
}

printf 'idle_connections: %s keep-alive connections from one address asking every %s s (reopened: %s); the home page %s times\n' \
  "$conns" "$period" "$reopen" "$runs"
if [[ $cases == *" direct "* ]]; then
  run_case direct 127.0.1.1 "X-Bench: visitor" "X-Bench: holder" ""
fi
if [[ $cases == *" proxy "* ]]; then
  run_case proxy 127.0.2.1 "X-Forwarded-For: 198.51.100.7" "X-Forwarded-For: 203.0.113.9" \
    $'trusted_proxies:\n  - 127.0.2.1\n'
fi
