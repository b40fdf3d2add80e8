#!/usr/bin/env bash
# What eight clients looping on a large commit page cost a bystander's small diffs in wendrix
# serve, on 127.0.0.1. The public repository bench/merge gets a commit adding a text file of
# 85 MB (branch "big") and a commit changing one line of one file (branch "small"). The server
# trusts 127.0.0.1 as its proxy, so each client names its own address with "X-Forwarded-For":
# the eight looping clients are anonymous and of eight networks (10.0.N.1), the bystander of a
# ninth. For each processor set (the server started under taskset) the script times the
# bystander's one-file commit page, its compare page (main against small) and the JSON diff of
# the one-file commit, READS times each on the quiet server, then starts the eight clients, each
# fetching the large commit page again as soon as its last fetch ended, waits SETTLE seconds and
# times the bystander's reads again. It prints the median of each read, quiet and loaded, their
# ratio (goal: within 2x) and how the looping clients' fetches ended.
#   WENDRIX_BIN    the wendrix program (default build/bench/src/cmd/wendrix)
#   MERGE_FIXTURE  the fixture program (default: beside WENDRIX_BIN's build, bench/merge_fixture)
#   CPU_SETS       the processor sets, as taskset takes them (default "0-3 0-7"; a set past the
#                  machine's processors is left out)
#   CLIENTS        looping clients (default 8)
#   READS          reads of each bystander page, quiet and loaded (default 5)
#   SETTLE         seconds the looping clients run before the bystander reads (default 5)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
wendrix=${WENDRIX_BIN:-$root/build/bench/src/cmd/wendrix}
fixture=${MERGE_FIXTURE:-$(dirname "$wendrix")/../../bench/merge_fixture}
cpu_sets=${CPU_SETS:-0-3 0-7}
clients=${CLIENTS:-8}
reads=${READS:-5}
settle=${SETTLE:-5}

for tool in git curl taskset; do
  command -v "$tool" >/dev/null || { echo "gate_shares: $tool is not installed (scripts/setup)" >&2; exit 1; }
done
[ -x "$wendrix" ] || { echo "gate_shares: $wendrix not built (scripts/dev bench)" >&2; exit 1; }
[ -x "$fixture" ] || { echo "gate_shares: $fixture not built (scripts/dev bench)" >&2; exit 1; }

bench=gate_shares
. "$root/bench/lib.sh"
bench_start
bench_git_env
mkdir -p "$HOME"

{ read -r bare; read -r _; read -r _; read -r _; } < <("$fixture" "$tmp/state" "$tmp/storage" "$wendrix")
work=$tmp/work
git init -q --initial-branch main "$work"
printf '# Bench\n' >"$work/README.md"
printf 'first line\nsecond line\n' >"$work/notes.txt"
git -C "$work" add -A
git -C "$work" -c gc.auto=0 commit -q -m "start"
git -C "$work" checkout -q -b big
awk 'BEGIN {
  for (i = 0; i < 1000000; i++) printf "%07d the quick brown fox jumps over the lazy dog, line %07d of a large file\n", i, i
}' >"$work/big.txt"
git -C "$work" add -A
git -C "$work" -c gc.auto=0 commit -q -m "add a large text file"
big_sha=$(git -C "$work" rev-parse HEAD)
git -C "$work" checkout -q main
git -C "$work" checkout -q -b small
printf 'first line\nsecond line, changed\n' >"$work/notes.txt"
git -C "$work" -c gc.auto=0 commit -q -am "change one line"
small_sha=$(git -C "$work" rev-parse HEAD)
WENDRIX_ROLE=maintainer git -C "$work" push -q "$bare" main big small
rm -rf "$work"

last_cpu=$(($(nproc --all) - 1))
port=$(free_port 27480)
{
  dev_config "$port"
  echo 'trusted_proxies: ["127.0.0.1/32"]'
} >"$tmp/config.yml"
base="http://127.0.0.1:$port/bench/merge"
large_page="$base/-/commit/$big_sha"
declare -A bystander=(
  [commit]="$base/-/commit/$small_sha"
  [compare]="$base/-/compare?from=main&to=small"
  [json]="http://127.0.0.1:$port/api/v1/projects/bench/merge/repository/commits/$small_sha/diff"
)

# median_read <url>: READS reads as the bystander, one after the other; prints the median in
# seconds. A read that is no 200 ends the bench.
median_read() {
  local code
  for _ in $(seq "$reads"); do
    code=$(curl -sS -o /dev/null -H "X-Forwarded-For: 192.0.2.7" -w '%{http_code} %{time_total}\n' "$1")
    [ "${code%% *}" = 200 ] || { echo "gate_shares: $1 answered ${code%% *}" >&2; exit 1; }
    echo "${code#* }"
  done | median
}

echo "gate_shares: $clients anonymous clients looping on the page of a commit adding 85 MB; bystander medians of $reads reads"
for set in $cpu_sets; do
  if [ "${set##*-}" -gt "$last_cpu" ]; then
    echo "processors $set: left out (the machine has $((last_cpu + 1)))"
    continue
  fi
  taskset -c "$set" "$wendrix" serve --config "$tmp/config.yml" >"$tmp/wendrix.log" 2>&1 &
  wpid=$!
  pids+=("$wpid")
  wait_port "$port"
  curl -fsS -o /dev/null "http://127.0.0.1:$port/healthz"
  declare -A quiet=()
  for name in commit compare json; do
    curl -fsS -o /dev/null "${bystander[$name]}"  # A first view on its own: no warm-up counted.
    quiet[$name]=$(median_read "${bystander[$name]}")
  done
  : >"$tmp/codes"
  loopers=()
  for i in $(seq "$clients"); do
    (
      # Stopped, the client leaves its fetch under way too.
      trap 'kill "$fetch" 2>/dev/null; exit 0' TERM
      while :; do
        curl -s -o /dev/null -H "X-Forwarded-For: 10.0.$i.1" -w '%{http_code}\n' "$large_page" >>"$tmp/codes" &
        fetch=$!
        wait "$fetch" || echo failed >>"$tmp/codes"
      done
    ) &
    loopers+=($!)
  done
  sleep "$settle"
  for name in commit compare json; do
    loaded=$(median_read "${bystander[$name]}")
    printf 'processors %s  %-8s quiet %.3f s  loaded %.3f s  ratio %s (goal: within 2x)\n' \
      "$set" "$name" "${quiet[$name]}" "$loaded" "$(ratio "${quiet[$name]}" "$loaded")"
  done
  for p in "${loopers[@]}"; do kill "$p" 2>/dev/null || true; done
  wait "${loopers[@]}" 2>/dev/null || true
  printf 'processors %s  looping fetches ended: %s\n' "$set" \
    "$(sort "$tmp/codes" | uniq -c | awk '{printf "%s%s x%s", sep, $2, $1; sep = ", "}')"
  kill "$wpid"
  wait "$wpid" 2>/dev/null || true
done
