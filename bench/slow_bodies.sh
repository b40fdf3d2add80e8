#!/usr/bin/env bash
# The health check's answer time while request bodies trickle into wendrix serve on 127.0.0.1:
# CONNS connections (FETCHES of them to an anonymous fetch of a public repository, the rest to
# the language form) send their headers and then one byte every two seconds, while curl asks
# for /healthz every 200 ms. Prints the number of checks, the median, the 99th percentile and
# the slowest answer (the target is at most 1 s for the slowest). The functional side (every
# check answered, git processes bounded, every slow body cut) is tests/e2e/limits_test.cpp.
#   WENDRIX_BIN    the wendrix program (default build/bench/src/cmd/wendrix)
#   CLONE_FIXTURE  the fixture program (default: beside WENDRIX_BIN's build, bench/clone_fixture)
#   CONNS          slow connections (default 300)
#   FETCHES        of which fetches (default 220)
#   SECONDS_SLOW   how long the bodies trickle (default 40)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
wendrix=${WENDRIX_BIN:-$root/build/bench/src/cmd/wendrix}
fixture=${CLONE_FIXTURE:-$(dirname "$wendrix")/../../bench/clone_fixture}
conns=${CONNS:-300}
fetches=${FETCHES:-220}
seconds=${SECONDS_SLOW:-40}

for tool in git curl; do
  command -v "$tool" >/dev/null || { echo "slow_bodies: $tool is not installed (scripts/setup)" >&2; exit 1; }
done
[ -x "$wendrix" ] || { echo "slow_bodies: $wendrix not built (scripts/dev bench)" >&2; exit 1; }
[ -x "$fixture" ] || { echo "slow_bodies: $fixture not built (scripts/dev bench)" >&2; exit 1; }

bench=slow_bodies
. "$root/bench/lib.sh"
bench_start
# A connection the server cut must not end the script when it writes to it.
trap '' PIPE

bench_git_env
mkdir -p "$HOME"

# The public repository "bench/large" with one small commit.
bare=$("$fixture" "$tmp/state" "$tmp/storage" "$wendrix")
git init -q --initial-branch main "$tmp/work"
printf 'hello\n' >"$tmp/work/README"
git -C "$tmp/work" add -A
git -C "$tmp/work" commit -q -m first
WENDRIX_ROLE=maintainer git -C "$tmp/work" push -q "$bare" main

port=$(free_port 23080)
dev_config "$port" >"$tmp/config.yml"
"$wendrix" serve --config "$tmp/config.yml" >"$tmp/wendrix.log" 2>&1 &
pids+=($!)
wait_port "$port"

# The health checks, until the stop file appears.
(
  while [ ! -e "$tmp/stop" ]; do
    curl -s -o /dev/null --max-time 30 -w '%{http_code} %{time_total}\n' \
      "http://127.0.0.1:$port/healthz" >>"$tmp/checks" || echo "000 30" >>"$tmp/checks"
    sleep 0.2
  done
) &
checker=$!
pids+=("$checker")

# The slow bodies: fifty connections a second, each announcing a body it sends byte by byte.
fetch_head=$'POST /bench/large.git/git-upload-pack HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-git-upload-pack-request\r\nContent-Length: 100000\r\n\r\n1000want '
form_head=$'POST /-/lang HTTP/1.1\r\nHost: a\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 100000\r\n\r\nlang='
fds=()
for i in $(seq "$conns"); do
  exec {fd}<>"/dev/tcp/127.0.0.1/$port"
  if [ "$i" -le "$fetches" ]; then printf '%s' "$fetch_head" >&"$fd"; else printf '%s' "$form_head" >&"$fd"; fi
  fds+=("$fd")
  [ $((i % 10)) -ne 0 ] || sleep 0.2
done
end=$((SECONDS + seconds))
while [ "$SECONDS" -lt "$end" ]; do
  for fd in "${fds[@]}"; do printf 'a' >&"$fd" 2>/dev/null || true; done
  sleep 2
done
touch "$tmp/stop"
wait "$checker"
for fd in "${fds[@]}"; do exec {fd}>&-; done

printf 'slow_bodies: %s slow bodies (%s fetches) for %s s, /healthz every 200 ms\n' \
  "$conns" "$fetches" "$seconds"
awk '$1 != "200" { bad++ } { print $2 } END { if (bad) printf "  unanswered or not 200: %d\n", bad > "/dev/stderr" }' \
  "$tmp/checks" | sort -n | awk '
  { t[NR] = $1 }
  END {
    if (NR == 0) { print "  no checks"; exit 1 }
    p50 = t[int((NR + 1) / 2)]; p99 = t[int(NR * 0.99) > 0 ? int(NR * 0.99) : 1]
    printf "  checks %d, median %.3f s, p99 %.3f s, slowest %.3f s (target: slowest <= 1 s)\n",
      NR, p50, p99, t[NR]
  }'
