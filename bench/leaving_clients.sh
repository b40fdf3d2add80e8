#!/usr/bin/env bash
# How long the git work of visitors who leave a large commit's page outlives them, directly and
# through the ingress document's nginx example (taken from docs/INGRESS.md, its addresses put on
# 127.0.0.1, without TLS), as written and without its proxy_http_version lines (nginx then
# speaks HTTP/1.0 to the server). The public repository bench/large gets a commit that rewrites
# every line of a file of LINES lines; VISITORS open its page at once and leave after LEAVE
# seconds (curl --max-time). The script prints, per case, the seconds from their leaving until
# the server runs no git any more (goal: through nginx as directly). The functional side is
# tests/server/ingress_nginx_test.cpp.
#   WENDRIX_BIN    the wendrix program (default build/bench/src/cmd/wendrix)
#   CLONE_FIXTURE  the fixture program (default: beside WENDRIX_BIN's build, bench/clone_fixture)
#   VISITORS       visitors at once (default 8)
#   LEAVE          seconds each stays (default 1.5)
#   LINES          lines of the file the commit rewrites (default 600000)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
wendrix=${WENDRIX_BIN:-$root/build/bench/src/cmd/wendrix}
fixture=${CLONE_FIXTURE:-$(dirname "$wendrix")/../../bench/clone_fixture}
visitors=${VISITORS:-8}
leave=${LEAVE:-1.5}
lines=${LINES:-600000}
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

for tool in git curl; do
  command -v "$tool" >/dev/null || { echo "leaving_clients: $tool is not installed (scripts/setup)" >&2; exit 1; }
done
[ -x "$nginx_bin" ] || { echo "leaving_clients: nginx is not installed (scripts/setup)" >&2; exit 1; }
[ -x "$wendrix" ] || { echo "leaving_clients: $wendrix not built (scripts/dev bench)" >&2; exit 1; }
[ -x "$fixture" ] || { echo "leaving_clients: $fixture not built (scripts/dev bench)" >&2; exit 1; }

bench=leaving_clients
. "$root/bench/lib.sh"
bench_start
bench_git_env
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
mkdir -p "$HOME"

bare=$("$fixture" "$tmp/state" "$tmp/storage" "$wendrix")
work=$tmp/work
git init -q --initial-branch main "$work"
awk -v n="$lines" 'BEGIN { for (i = 1; i <= n; i++) printf "line %d of the first text %d\n", i, (i * 7919) % 104729 }' >"$work/data.txt"
git -C "$work" add -A
git -C "$work" commit -q -m "the first text"
awk -v n="$lines" 'BEGIN { for (i = 1; i <= n; i++) printf "row %d of the second text %d\n", i, (i * 104723) % 7919 }' >"$work/data.txt"
git -C "$work" commit -q -am "every line rewritten"
sha=$(git -C "$work" rev-parse HEAD)
WENDRIX_ROLE=maintainer git -C "$work" push -q "$bare" main
rm -rf "$work"

port=$(free_port 27380)
dev_config "$port" >"$tmp/config.yml"
"$wendrix" serve --config "$tmp/config.yml" >"$tmp/wendrix.log" 2>&1 &
wpid=$!
pids+=("$wpid")
wait_port "$port"

# nginx with the document's example: the first code block of its "Example" section.
example() {
  awk '/\{#voorbeeld\}/ {s = 1} s && /^```/ {if (c++) exit; next} s && c' "$root/docs/INGRESS.md" |
    sed -e "s/listen 443 ssl;/listen 127.0.0.1:$1;/" -e "s#http://10.0.0.3:8080#http://127.0.0.1:$port#"
}
start_nginx() {  # start_nginx <name> <port> <sed expression for the example>
  local dir=$tmp/$1
  mkdir -p "$dir"
  {
    echo "daemon off; worker_processes 1; pid $dir/nginx.pid; error_log $dir/error.log;"
    [ "$(id -u)" != 0 ] || echo "user root;"
    echo "events { worker_connections 1024; }"
    echo "http { access_log off;"
    for t in client_body proxy fastcgi uwsgi scgi; do echo "${t}_temp_path $dir/$t;"; done
    example "$2" | sed -e "$3"
    echo "}"
  } >"$dir/nginx.conf"
  "$nginx_bin" -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" &
  pids+=($!)
  wait_port "$2"
}
as_written=$(free_port 27600)
start_nginx as_written "$as_written" ''
http10=$(free_port $((as_written + 1)))
start_nginx http10 "$http10" '/proxy_http_version 1.1;/d; /proxy_set_header Connection "";/d'

gits() {  # The server's git children (its threads' children lists, cheaper than a scan of /proc).
  local n=0 c
  for c in $(cat /proc/"$wpid"/task/*/children 2>/dev/null); do
    [ "$(cat /proc/"$c"/comm 2>/dev/null)" = git ] && n=$((n + 1))
  done
  echo "$n"
}
idle() {  # Waits until the server runs no git.
  for _ in $(seq 1200); do [ "$(gits)" = 0 ] && return; sleep 0.1; done
  echo "leaving_clients: git still runs after two minutes" >&2
  exit 1
}

# One view on its own: how long the page takes whole.
t0=$(now)
curl -fsS -o /dev/null "http://127.0.0.1:$port/bench/large/-/commit/$sha"
whole=$(elapsed "$t0" "$(now)")
idle

# visit <name> <port>: VISITORS leave the page after LEAVE seconds; prints how long git outlived them.
visit() {
  local t_left t_end peak=0 n curls=()
  for _ in $(seq "$visitors"); do
    curl -s -o /dev/null --max-time "$leave" "http://127.0.0.1:$2/bench/large/-/commit/$sha" &
    curls+=($!)
  done
  for c in "${curls[@]}"; do wait "$c" || true; done
  t_left=$(now)
  while :; do
    n=$(gits)
    [ "$n" -gt "$peak" ] && peak=$n
    [ "$n" = 0 ] && break
    sleep 0.05
  done
  t_end=$(now)
  printf '  %-44s git ran on %6.2f s after its visitors left (%d git at the leaving)\n' \
    "$1" "$(elapsed "$t_left" "$t_end")" "$peak"
}

printf 'leaving_clients: %d visitors leave after %s s the page of a commit rewriting %d lines (%s s whole)\n' \
  "$visitors" "$leave" "$lines" "$whole"
visit "directly" "$port"
visit "through the example as written" "$as_written"
visit "through the example on HTTP/1.0 to the server" "$http10"
