#!/usr/bin/env bash
# A separate runner's artifact upload of an archive bomb against one wendrix serve on
# 127.0.0.1: COUNT files of MIB MiB of zeros (by default 16 of 2 GiB, some 33 MB sent), none of
# them declared by the job. Prints the server's CPU time (user + system, from /proc/<pid>/stat)
# spent on each upload, its answer and the bytes curl sent, then the median beside the CPU time
# of a plain upload of a small declared file (the ratio bomb / plain; the target is at most 5).
#   WENDRIX_BIN      the wendrix program (default build/bench/src/cmd/wendrix)
#   RUNNERS_FIXTURE  the fixture program (default: beside WENDRIX_BIN's build, bench/runners_fixture)
#   ARTIFACT_BOMB    the bomb writer (default: beside the fixture, bench/artifact_bomb)
#   COUNT, MIB       the bomb's files and their size (default 16 and 2048)
#   RUNS             uploads of each kind (default 3)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
wendrix=${WENDRIX_BIN:-$root/build/bench/src/cmd/wendrix}
fixture=${RUNNERS_FIXTURE:-$(dirname "$wendrix")/../../bench/runners_fixture}
maker=${ARTIFACT_BOMB:-$(dirname "$fixture")/artifact_bomb}
count=${COUNT:-16}
mib=${MIB:-2048}
runs=${RUNS:-3}

command -v curl >/dev/null || { echo "artifact_bomb: curl is not installed (scripts/setup)" >&2; exit 1; }
for p in "$wendrix" "$fixture" "$maker"; do
  [ -x "$p" ] || { echo "artifact_bomb: $p not built (scripts/dev bench)" >&2; exit 1; }
done

bench=artifact_bomb
. "$root/bench/lib.sh"
bench_start

# One runner; a job for every upload (one upload per run), each declaring "big.bin".
"$fixture" "$tmp/state" "$tmp/storage" 1 $((2 * runs)) >"$tmp/fixture"
token=$(head -n 1 "$tmp/fixture")

port=$(free_port 23180)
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

jobs=()
for _ in $(seq $((2 * runs))); do
  id=$(curl -s -X POST -H "Authorization: Bearer $token" "$base/api/v1/runner/jobs/request" |
    grep -o '"job_id":[0-9]*' | cut -d: -f2 || true)
  [ -n "$id" ] || { echo "artifact_bomb: no job was handed out" >&2; exit 1; }
  jobs+=("$id")
done

"$maker" "$count" "$mib" >"$tmp/bomb.tar.gz"
mkdir -p "$tmp/small"
head -c 65536 /dev/urandom >"$tmp/small/big.bin"
tar -C "$tmp/small" -czf "$tmp/plain.tar.gz" big.bin

# The server's CPU time so far, in clock ticks.
ticks() { awk '{ print $14 + $15 }' "/proc/$server/stat"; }
hz=$(getconf CLK_TCK)
# Uploads the archive for the job; prints the server's CPU milliseconds, the answer's status
# and the bytes curl sent.
upload() {
  local before after out
  before=$(ticks)
  out=$(curl -s -o "$tmp/answer" -w '%{http_code} %{size_upload}' -T "$1" \
    -H "Authorization: Bearer $token" "$base/api/v1/runner/jobs/$2/artifacts" || true)
  # The handler may still be unpacking after curl gave up.
  sleep 1
  after=$(ticks)
  echo "$(((after - before) * 1000 / hz)) $out"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
: >"$tmp/bomb" && : >"$tmp/plain"
for i in $(seq 0 $((runs - 1))); do
  read -r cpu code sent < <(upload "$tmp/bomb.tar.gz" "${jobs[$((2 * i))]}")
  echo "artifact_bomb: bomb upload $((i + 1)): ${cpu} ms server CPU, answer $code ($(cat "$tmp/answer")), $sent of $(stat -c %s "$tmp/bomb.tar.gz") bytes sent"
  echo "$cpu" >>"$tmp/bomb"
  read -r cpu code sent < <(upload "$tmp/plain.tar.gz" "${jobs[$((2 * i + 1))]}")
  [ "$code" = 200 ] || { echo "artifact_bomb: plain upload answered $code: $(cat "$tmp/answer")" >&2; exit 1; }
  echo "$cpu" >>"$tmp/plain"
done
awk -v b="$(median <"$tmp/bomb")" -v p="$(median <"$tmp/plain")" -v n="$count" -v m="$mib" 'BEGIN {
  q = p > 0 ? p : 10
  printf "artifact_bomb %d x %d MiB of zeros: server CPU %d ms per bomb upload, %d ms per plain upload, ratio %.1f (target <= 5)\n",
    n, m, b, p, b / q
}'
