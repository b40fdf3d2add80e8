#!/usr/bin/env bash
# Time from starting the program to its first answer on 127.0.0.1: wendrix serve (with the
# state folder of an earlier start, as after a restart) until GET /healthz answers, beside lighttpd until it serves a static file. The
# runs alternate; the script prints the medians and their ratio (the target for wendrix is
# under 50 ms).
#   WENDRIX_BIN  the wendrix program (default build/bench/src/cmd/wendrix)
#   RUNS         starts per program (default 15)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
wendrix=${WENDRIX_BIN:-$root/build/bench/src/cmd/wendrix}
runs=${RUNS:-15}
command -v lighttpd >/dev/null || { echo "startup: lighttpd is not installed (scripts/setup)" >&2; exit 1; }
[ -x "$wendrix" ] || { echo "startup: $wendrix not built (scripts/dev bench)" >&2; exit 1; }

bench=startup
. "$root/bench/lib.sh"
bench_start

wport=$(free_port 24080)
lport=$(free_port 25080)
mkdir -p "$tmp/www" "$tmp/storage"
printf 'ok\n' >"$tmp/www/healthz"
cat >"$tmp/lighttpd.conf" <<CONF
server.document-root = "$tmp/www"
server.bind = "127.0.0.1"
server.port = $lport
server.errorlog = "$tmp/lighttpd.log"
CONF

# A pause of a millisecond or two without starting a process: a read that times out on a
# pipe that never gets data.
mkfifo "$tmp/never"
exec 4<>"$tmp/never"
pause() { read -r -t 0.002 -u 4 _ || true; }

# first_answer <port> <path> <program...>: milliseconds from the start to the first answer.
# Polling uses bash's own /dev/tcp, so no helper process competes with the start.
first_answer() {
  local port=$1 path=$2 start end pid line
  shift 2
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 &
  pid=$!
  while :; do
    if { exec 3<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null; then
      printf 'GET %s HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n' "$path" >&3
      IFS= read -r line <&3 || line=
      exec 3<&-
      [[ $line == "HTTP/1."?" 200"* ]] && break
    fi
    pause
  done
  end=$(date +%s%N)
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  echo $(((end - start) / 1000000))
}
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

dev_config "$wport" >"$tmp/config.yml"
# One start of each first: wendrix makes its state folder, and both find their files cached.
first_answer "$wport" /healthz "$wendrix" serve --config "$tmp/config.yml" >/dev/null
first_answer "$lport" /healthz lighttpd -D -f "$tmp/lighttpd.conf" >/dev/null
w_times=() l_times=()
for _ in $(seq "$runs"); do
  w_times+=("$(first_answer "$wport" /healthz "$wendrix" serve --config "$tmp/config.yml")")
  l_times+=("$(first_answer "$lport" /healthz lighttpd -D -f "$tmp/lighttpd.conf")")
done
w_med=$(printf '%s\n' "${w_times[@]}" | median)
l_med=$(printf '%s\n' "${l_times[@]}" | median)
printf 'startup: start to first answer on 127.0.0.1, %s runs each\n' "$runs"
printf '  %-24s %s ms (median %s ms, target under 50)\n' "wendrix serve" "${w_times[*]}" "$w_med"
printf '  %-24s %s ms (median %s ms)\n' "lighttpd" "${l_times[*]}" "$l_med"
awk -v w="$w_med" -v l="$l_med" 'BEGIN {printf "  ratio of medians (wendrix / lighttpd): %.2f\n", w / l}'
