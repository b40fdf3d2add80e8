#!/usr/bin/env bash
# The resident size of wendrix serve at rest and after a burst, on 127.0.0.1. One repository holds
# 4,000 small text files in 40 folders, a 60 MB text file and about 100 MB of incompressible
# data. The script reads the resident size once the server answers (after a short rest), then
# runs the burst: wrk on the folder and file pages of the repository, the page of the 60 MB
# file viewed a few times, and 20 clones over HTTP at once. It prints the peak, the resident size
# and thread count right after the burst and every 10 s for a minute, and the targets (at most
# 20 MB at rest, under 40 MB within 60 s of the burst).
#   WENDRIX_BIN    the wendrix program (default build/bench/src/cmd/wendrix)
#   CLONE_FIXTURE  the fixture program (default: beside WENDRIX_BIN's build, bench/clone_fixture)
#   DURATION       seconds of wrk load per page (default 5)
#   CONNECTIONS    wrk connections (default 16)
#   CLONES         clones at once (default 20)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
wendrix=${WENDRIX_BIN:-$root/build/bench/src/cmd/wendrix}
fixture=${CLONE_FIXTURE:-$(dirname "$wendrix")/../../bench/clone_fixture}
duration=${DURATION:-5}
connections=${CONNECTIONS:-16}
clones=${CLONES:-20}

for tool in git curl wrk; do
  command -v "$tool" >/dev/null || { echo "memory_burst: $tool is not installed (scripts/setup)" >&2; exit 1; }
done
[ -x "$wendrix" ] || { echo "memory_burst: $wendrix not built (scripts/dev bench)" >&2; exit 1; }
[ -x "$fixture" ] || { echo "memory_burst: $fixture not built (scripts/dev bench)" >&2; exit 1; }

bench=memory_burst
. "$root/bench/lib.sh"
bench_start

bench_git_env
mkdir -p "$HOME"

bare=$("$fixture" "$tmp/state" "$tmp/storage" "$wendrix")
work=$tmp/work
git init -q --initial-branch main "$work"
awk -v root="$work/src" 'BEGIN {
  for (d = 1; d <= 40; d++) {
    system("mkdir -p " root "/dir" d)
    for (f = 1; f <= 100; f++) {
      name = root "/dir" d "/text" f ".txt"
      for (l = 1; l <= 20; l++) print "line " l " of file " f " in folder " d > name
      close(name)
    }
  }
}'
# 60 MB of text: numbered lines of 60 bytes.
awk 'BEGIN { for (i = 1; i <= 1000000; i++) printf "%09d the quick brown fox jumps over the lazy dog ..\n", i }' >"$work/big.txt"
mkdir -p "$work/data"
for i in $(seq 10); do head -c 10000000 /dev/urandom >"$work/data/blob$i.bin"; done
printf '# Bench\n\nA repository for the memory burst.\n' >"$work/README.md"
git -C "$work" add -A
git -C "$work" commit -q -m "everything"
WENDRIX_ROLE=maintainer git -C "$work" push -q "$bare" main
rm -rf "$work"

port=$(free_port 27080)
cat >"$tmp/config.yml" <<YAML
base_url: http://127.0.0.1:$port
listen: 127.0.0.1:$port
state_path: $tmp/state
storage_path: $tmp/storage
cache_path: $tmp/readcache
trusted_proxies: [127.0.0.1]
auth:
  mode: dev
  dev_user: bench
YAML
"$wendrix" serve --config "$tmp/config.yml" >"$tmp/wendrix.log" 2>&1 &
wpid=$!
pids+=("$wpid")
wait_port "$port"
base="http://127.0.0.1:$port/bench/large"

threads() { awk '/^Threads:/ {print $2}' "/proc/$wpid/status"; }
# breakdown: what the resident size is made of: anonymous memory (the heap and thread arenas)
# against pages of files (the program, its libraries, the database's map), and the largest
# mappings.
breakdown() {
  awk '/^Anonymous:/ {a += $2} /^Rss:/ {r += $2} END {printf "  of which anonymous %.1f MB, file pages %.1f MB\n", a / 1024, (r - a) / 1024}' "/proc/$wpid/smaps"
  awk '/^[0-9a-f]+-[0-9a-f]+ / {name = ($6 == "" ? "[anonymous]" : $6)} /^Rss:/ {r[name] += $2}
    END {for (n in r) if (r[n] >= 1024) printf "%d %s\n", r[n], n}' "/proc/$wpid/smaps" |
    sort -rn | head -8 | awk '{printf "    %6.1f MB %s\n", $1 / 1024, $2}'
}

curl -fsS -o /dev/null "http://127.0.0.1:$port/healthz"
sleep 2
idle=$(rss)
printf 'memory_burst: resident size of wendrix serve, MB (machine load %s)\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '  at rest after start: %s MB, %s threads (target at most 20 MB)\n' "$idle" "$(threads)"
breakdown

for page in "/-/tree/src/dir3" "/-/blob/src/dir3/text4.txt"; do
  curl -fsS -o /dev/null "$base$page"
  wrk -t4 -c"$connections" -d"${duration}s" "$base$page" | awk -v p="$page" '/^Requests\/sec:/ {printf "  wrk %s: %s req/s\n", p, $2}'
done
printf '  after the page load: %s MB\n' "$(rss)"
for _ in 1 2 3; do curl -fsS -o /dev/null "$base/-/blob/big.txt"; done
printf '  after the 60 MB file: %s MB\n' "$(rss)"
start=$(date +%s%N)
for i in $(seq "$clones"); do
  # Each clone as a client of its own (a forwarded address from the trusted 127.0.0.1), as 20
  # users would be: one address gets only its fair share of the git backends.
  git -c http.extraHeader="X-Forwarded-For: 192.0.2.$i" clone -q --bare "http://127.0.0.1:$port/bench/large.git" "$tmp/clone$i" &
done
wait_clones() {
  local failed=0
  for j in $(jobs -p); do
    [ "$j" = "$wpid" ] && continue
    wait "$j" || failed=1
  done
  return $failed
}
wait_clones || { echo "memory_burst: a clone failed" >&2; exit 1; }
end=$(date +%s%N)
printf '  %s clones at once: %.1f s, packs of %s MB each\n' "$clones" "$(awk -v a="$start" -v b="$end" 'BEGIN {print (b - a) / 1e9}')" \
  "$(du -sm "$tmp/clone1" | cut -f1)"
rm -rf "$tmp"/clone*
printf '  peak during the burst: %s MB\n' "$(hwm)"
worst=0
for t in 0 10 20 30 40 50 60; do
  [ "$t" -gt 0 ] && sleep 10
  now=$(rss)
  printf '  %2d s after the burst: %6s MB, %s threads\n' "$t" "$now" "$(threads)"
  last=$now
done
breakdown
awk -v i="$idle" -v l="$last" 'BEGIN {
  printf "  targets: at rest %s (%.1f <= 20), after 60 s %s (%.1f < 40)\n",
    (i <= 20 ? "met" : "missed"), i, (l < 40 ? "met" : "missed"), l
}'
