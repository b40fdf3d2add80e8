#!/usr/bin/env bash
# Separate runners and the rest of the site, on 127.0.0.1 against one wendrix serve:
# 1. An artifact upload of SIZE_MB MiB (a gzip tar of data that does not compress) streamed
#    with curl, beside "tar -xzf" of the same archive; prints the medians, their ratio (upload /
#    tar; the target is at most 1.5) and the server's peak resident memory before and after the
#    uploads, which must stay flat.
# 2. /healthz requests per second (wrk) with no runner polling, then with RUNNERS runners each
#    holding a job request's long poll and asking again as it ends; prints both and the ratio
#    (quiet / polled; the target is at most 1.2).
#   WENDRIX_BIN      the wendrix program (default build/bench/src/cmd/wendrix)
#   RUNNERS_FIXTURE  the fixture program (default: beside WENDRIX_BIN's build, bench/runners_fixture)
#   RUNNERS          polling runners (default 200)
#   SIZE_MB          artifact size in MiB (default 2048)
#   RUNS             uploads and extractions (default 3)
#   DURATION         wrk seconds per measurement (default 5)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
wendrix=${WENDRIX_BIN:-$root/build/bench/src/cmd/wendrix}
fixture=${RUNNERS_FIXTURE:-$(dirname "$wendrix")/../../bench/runners_fixture}
runners=${RUNNERS:-200}
size_mb=${SIZE_MB:-2048}
runs=${RUNS:-3}
duration=${DURATION:-5}

for tool in wrk curl tar gzip; do
  command -v "$tool" >/dev/null || { echo "runners: $tool is not installed (scripts/setup)" >&2; exit 1; }
done
[ -x "$wendrix" ] || { echo "runners: $wendrix not built (scripts/dev bench)" >&2; exit 1; }
[ -x "$fixture" ] || { echo "runners: $fixture not built (scripts/dev bench)" >&2; exit 1; }

bench=runners
. "$root/bench/lib.sh"
bench_start

"$fixture" "$tmp/state" "$tmp/storage" "$runners" "$runs" >"$tmp/fixture"
mapfile -t tokens <"$tmp/fixture"

port=$(free_port 23080)
{
  dev_config "$port"
  cat <<YAML
ci:
  enabled: true
  concurrency: 1
YAML
} >"$tmp/config.yml"
"$wendrix" serve --config "$tmp/config.yml" >"$tmp/wendrix.log" 2>&1 &
server=$!
pids+=("$server")
wait_port "$port"
base=http://127.0.0.1:$port
peak_kib() { awk '/^VmHWM:/ {print $2}' "/proc/$server/status"; }

# The first runner takes the queued jobs; each upload goes to one of them (one upload per run).
jobs=()
for _ in $(seq "$runs"); do
  id=$(curl -s -X POST -H "Authorization: Bearer ${tokens[0]}" "$base/api/v1/runner/jobs/request" |
    grep -o '"job_id":[0-9]*' | cut -d: -f2 || true)
  [ -n "$id" ] || { echo "runners: no job was handed out" >&2; exit 1; }
  jobs+=("$id")
done
mkdir -p "$tmp/art"
head -c "${size_mb}M" /dev/urandom >"$tmp/art/big.bin"
tar -C "$tmp/art" -czf "$tmp/art.tar.gz" big.bin
rm -f "$tmp/art/big.bin"
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ms() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}
upload() {
  local code
  code=$(curl -s -o "$tmp/answer" -w '%{http_code}' -T "$tmp/art.tar.gz" \
    -H "Authorization: Bearer ${tokens[0]}" "$base/api/v1/runner/jobs/$1/artifacts")
  [ "$code" = 200 ] || { echo "runners: upload answered $code: $(cat "$tmp/answer")" >&2; exit 1; }
}
before=$(peak_kib)
: >"$tmp/up" && : >"$tmp/tar"
# The uploads and the extractions alternate.
for i in $(seq 0 $((runs - 1))); do
  ms upload "${jobs[$i]}" >>"$tmp/up"
  rm -rf "$tmp/x" && mkdir -p "$tmp/x"
  ms tar -C "$tmp/x" -xzf "$tmp/art.tar.gz" >>"$tmp/tar"
done
after=$(peak_kib)
awk -v b="$(stat -c %s "$tmp/art.tar.gz")" -v u="$(median <"$tmp/up")" -v t="$(median <"$tmp/tar")" \
  -v m0="$before" -v m1="$after" 'BEGIN {
  printf "runners artifact %d MiB: upload %d ms, tar xzf %d ms, ratio %.2f (target <= 1.5); server peak memory %d MiB before, %d MiB after\n",
    b / 1048576, u, t, u / t, m0 / 1024, m1 / 1024
}'

rps() { wrk -t2 -c20 -d"${duration}s" "$base/healthz" | awk '/^Requests\/sec:/ {print $2}'; }
quiet=$(rps)
# Each poller asks again as soon as its long poll ends, as a runner does.
for t in "${tokens[@]}"; do
  (while true; do
    curl -s -o /dev/null -X POST -H "Authorization: Bearer $t" "$base/api/v1/runner/jobs/request" || sleep 1
  done) &
  pids+=($!)
done
sleep 3
polled=$(rps)
awk -v q="$quiet" -v p="$polled" -v n="$runners" 'BEGIN {
  printf "runners /healthz: %.0f req/s alone, %.0f req/s beside %d polling runners, ratio %.2f (target <= 1.2)\n",
    q, p, n, q / p
}'

