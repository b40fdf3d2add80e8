#!/usr/bin/env bash
# Clone time of an anonymous HTTP client beside fetches whose clients read their answers slowly,
# as a ratio to clones on a quiet server (the target is under 2, with no clone refused). Four
# networks (127.0.31-34.x) fetch a public repository of SIZE_MB megabytes that does not
# compress, READERS fetches each (as many as one network's share of the fetch backends holds,
# so together they hold every one), each read at RATE with curl --limit-rate and started again
# whenever the server lets it go. The functional side (a clone that waits gets a backend) is
# tests/e2e/limits_test.cpp.
#   WENDRIX_BIN    the wendrix program (default build/bench/src/cmd/wendrix)
#   CLONE_FIXTURE  the fixture program (default: beside WENDRIX_BIN's build, bench/clone_fixture)
#   RUNS           clones per case (default 5)
#   SIZE_MB        size of the repository's one file (default 30)
#   READERS        slow readers per network (default: a quarter of the fetch backends,
#                  4 per core between 8 and 64)
#   RATE           what each slow reader takes per second (default 4k)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
wendrix=${WENDRIX_BIN:-$root/build/bench/src/cmd/wendrix}
fixture=${CLONE_FIXTURE:-$(dirname "$wendrix")/../../bench/clone_fixture}
runs=${RUNS:-5}
size_mb=${SIZE_MB:-30}
backends=$((4 * $(nproc)))
[ "$backends" -ge 8 ] || backends=8
[ "$backends" -le 64 ] || backends=64
readers=${READERS:-$((backends / 4))}
rate=${RATE:-4k}

for tool in git curl; do
  command -v "$tool" >/dev/null || { echo "slow_readers: $tool is not installed (scripts/setup)" >&2; exit 1; }
done
[ -x "$wendrix" ] || { echo "slow_readers: $wendrix not built (scripts/dev bench)" >&2; exit 1; }
[ -x "$fixture" ] || { echo "slow_readers: $fixture not built (scripts/dev bench)" >&2; exit 1; }

bench=slow_readers
. "$root/bench/lib.sh"
bench_start
trap '' PIPE

bench_git_env
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
mkdir -p "$HOME"

# The public repository "bench/large" with one file that does not compress.
bare=$("$fixture" "$tmp/state" "$tmp/storage" "$wendrix")
git init -q --initial-branch main "$tmp/work"
head -c $((size_mb << 20)) /dev/urandom >"$tmp/work/blob.bin"
git -C "$tmp/work" add -A
git -C "$tmp/work" commit -q -m blob
WENDRIX_ROLE=maintainer git -C "$tmp/work" push -q "$bare" main
# Packed, as a served repository is: a fetch sends the stored pack data at once instead of
# compressing the file anew, so the readers hold their backends waiting on themselves.
git -C "$bare" repack -adq
tip=$(git -C "$bare" rev-parse main)

port=$(free_port 23680)
dev_config "$port" >"$tmp/config.yml"
"$wendrix" serve --config "$tmp/config.yml" >"$tmp/wendrix.log" 2>&1 &
pids+=($!)
wait_port "$port"
url="http://127.0.0.1:$port/bench/large.git"

# Clones of the repository RUNS times; each time on a line, failures counted in $tmp/failed.
clones() {
  local out=$1 i t0 t1
  : >"$out"
  for i in $(seq "$runs"); do
    rm -rf "$tmp/clone"
    t0=$(now)
    if git clone -q "$url" "$tmp/clone" 2>>"$tmp/clone.err"; then
      t1=$(now)
      awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.4f\n", b - a}' >>"$out"
    else
      echo 1 >>"$tmp/failed"
    fi
  done
}

clones "$tmp/quiet"

# The fetch request git would send for the whole branch, without side band: the pack follows
# the "NAK" at once.
printf '0032want %s\n00000009done\n' "$tip" >"$tmp/fetch.body"
touch "$tmp/reading"
reader() {
  local from=$1
  while [ -e "$tmp/reading" ]; do
    curl -s -o /dev/null --interface "$from" --limit-rate "$rate" \
      -H "Content-Type: application/x-git-upload-pack-request" --data-binary "@$tmp/fetch.body" \
      "$url/git-upload-pack" || true
  done
}
for n in 1 2 3 4; do
  for i in $(seq "$readers"); do
    reader "127.0.3$n.$i" 2>/dev/null &
    pids+=($!)
  done
done
sleep 8  # The readers take their backends, fill what lies between git and them, and stall.
clones "$tmp/with"
rm -f "$tmp/reading"
pkill -f "$tmp/fetch.body" || true  # The readers' fetches, which would go on reading for minutes.

quiet=$(mean <"$tmp/quiet")
with=$(mean <"$tmp/with")
failed=0
[ ! -f "$tmp/failed" ] || failed=$(wc -l <"$tmp/failed")
printf 'slow_readers: %d readers of a %d MB fetch at %s/s from 4 networks\n' \
  "$((4 * readers))" "$size_mb" "$rate"
printf '  clone mean %.3f s quiet, %.3f s beside the slow readers: ratio %s (target < 2), refused or failed %d of %d\n' \
  "$quiet" "$with" "$(ratio "$quiet" "$with")" "$failed" "$((2 * runs))"
[ "$failed" -eq 0 ] || tail -n 3 "$tmp/clone.err" | sed 's/^/  /' >&2
