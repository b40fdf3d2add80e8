#!/usr/bin/env bash
# What views of one large commit's page cost wendrix serve, on 127.0.0.1. The public repository
# bench/large gets one commit that adds a CSV of 300,001 lines (7.5 MiB). The script reads the
# server's resident size at rest, then opens the commit page VIEWS times at once (after one
# view on its own, so the first of them is no warm-up) and reads the peak resident size the
# views reached; then it fetches the CSV from the raw view VIEWS times at once. It prints the
# peak above rest (goal: under 100 MB for 6 views), the size of one page, and the time of the
# parallel views against that of the parallel raw fetches.
#   WENDRIX_BIN    the wendrix program (default build/bench/src/cmd/wendrix)
#   CLONE_FIXTURE  the fixture program (default: beside WENDRIX_BIN's build, bench/clone_fixture)
#   VIEWS          views at once (default 6)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
wendrix=${WENDRIX_BIN:-$root/build/bench/src/cmd/wendrix}
fixture=${CLONE_FIXTURE:-$(dirname "$wendrix")/../../bench/clone_fixture}
views=${VIEWS:-6}

for tool in git curl; do
  command -v "$tool" >/dev/null || { echo "commit_page: $tool is not installed (scripts/setup)" >&2; exit 1; }
done
[ -x "$wendrix" ] || { echo "commit_page: $wendrix not built (scripts/dev bench)" >&2; exit 1; }
[ -x "$fixture" ] || { echo "commit_page: $fixture not built (scripts/dev bench)" >&2; exit 1; }

bench=commit_page
. "$root/bench/lib.sh"
bench_start
bench_git_env
mkdir -p "$HOME"

bare=$("$fixture" "$tmp/state" "$tmp/storage" "$wendrix")
work=$tmp/work
git init -q --initial-branch main "$work"
printf '# Bench\n' >"$work/README.md"
git -C "$work" add -A
git -C "$work" commit -q -m "start"
awk 'BEGIN {
  print "id,name,value,amount"
  for (i = 1; i <= 300000; i++) printf "%d,item%06d,%d,%d.%02d\n", i, i, i % 997, i % 1000, i % 100
}' >"$work/data.csv"
git -C "$work" add -A
git -C "$work" commit -q -m "add the data"
sha=$(git -C "$work" rev-parse HEAD)
WENDRIX_ROLE=maintainer git -C "$work" push -q "$bare" main
csv_bytes=$(wc -c <"$work/data.csv")
rm -rf "$work"

port=$(free_port 27180)
dev_config "$port" >"$tmp/config.yml"
"$wendrix" serve --config "$tmp/config.yml" >"$tmp/wendrix.log" 2>&1 &
wpid=$!
pids+=("$wpid")
wait_port "$port"
page="http://127.0.0.1:$port/bench/large/-/commit/$sha"
raw="http://127.0.0.1:$port/bench/large/-/raw/data.csv?rev=$sha"

ms() { date +%s%N; }

curl -fsS -o /dev/null "http://127.0.0.1:$port/healthz"
curl -fsS -o "$tmp/page.html" "$page"
curl -fsS -o /dev/null "$raw"
sleep 2
idle=$(rss)
# From here the peak counts only what the views reach (writing 5 resets the peak).
echo 5 >"/proc/$wpid/clear_refs"

at_once() {  # at_once <url>: VIEWS fetches at once; prints the milliseconds they took.
  local start end failed=0
  start=$(ms)
  for i in $(seq "$views"); do curl -fsS -o /dev/null "$1" & done
  for j in $(jobs -p); do [ "$j" = "$wpid" ] && continue; wait "$j" || failed=1; done
  end=$(ms)
  [ "$failed" = 0 ] || { echo "commit_page: a fetch of $1 failed" >&2; exit 1; }
  echo $(((end - start) / 1000000))
}
page_ms=$(at_once "$page")
peak=$(hwm)
raw_ms=$(at_once "$raw")

awk -v i="$idle" -v p="$peak" -v v="$views" -v pm="$page_ms" -v rm="$raw_ms" \
  -v size="$(wc -c <"$tmp/page.html")" -v csv="$csv_bytes" 'BEGIN {
  printf "commit_page: %d views at once of a commit adding a CSV of 300,001 lines (%.1f MiB)\n", v, csv / 1048576
  printf "  resident size at rest %.1f MB, peak during the views %.1f MB: %.1f MB above rest (goal: under 100 MB)\n", i, p, p - i
  printf "  one page: %.1f MB of HTML\n", size / 1e6
  printf "  the views took %d ms, the raw file fetched as often %d ms: %.1fx\n", pm, rm, (rm > 0 ? pm / rm : 0)
}'
