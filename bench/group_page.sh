#!/usr/bin/env bash
# The group page of a group with many repositories (default 500, every other one private) for a
# member, beside the same member's dashboard, in the same run of wendrix serve: after one
# warm-up request each, the requests alternate; the script prints each page's median time and
# the ratio (group page / dashboard; the target is at most 1.5).
#   WENDRIX_BIN    the wendrix program (default build/bench/src/cmd/wendrix)
#   GROUP_FIXTURE  the fixture program (default: beside WENDRIX_BIN's build, bench/group_fixture)
#   REPOS          repositories in the group (default 500)
#   RUNS           requests per page (default 30)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
wendrix=${WENDRIX_BIN:-$root/build/bench/src/cmd/wendrix}
fixture=${GROUP_FIXTURE:-$(dirname "$wendrix")/../../bench/group_fixture}
repos=${REPOS:-500}
runs=${RUNS:-30}
for tool in git curl; do
  command -v "$tool" >/dev/null || { echo "group_page: $tool is not installed (scripts/setup)" >&2; exit 1; }
done
[ -x "$wendrix" ] || { echo "group_page: $wendrix not built (scripts/dev bench)" >&2; exit 1; }
[ -x "$fixture" ] || { echo "group_page: $fixture not built (scripts/dev bench)" >&2; exit 1; }

bench=group_page
. "$root/bench/lib.sh"
bench_start

export HOME=$tmp/home GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
mkdir -p "$HOME"
session=$("$fixture" "$tmp/state" "$tmp/storage" "$wendrix" "$repos")
port=$(free_port 25080)
dev_config "$port" >"$tmp/config.yml"
"$wendrix" serve --config "$tmp/config.yml" >"$tmp/wendrix.log" 2>&1 &
pids+=($!)
# At start the server rewrites the hook of every repository, which takes a while for many.
for _ in $(seq 600); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.2
done
wait_port "$port"

cookie="wendrix_session=$session"
seconds() {  # seconds <path>: the time of one GET as the member that must answer 200
  curl -fsS -o /dev/null -b "$cookie" -w '%{time_total}\n' "http://127.0.0.1:$port$1"
}
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

seconds /groups/big >/dev/null
seconds / >/dev/null
: >"$tmp/group" && : >"$tmp/dash"
for _ in $(seq "$runs"); do
  seconds /groups/big >>"$tmp/group"
  seconds / >>"$tmp/dash"
done
awk -v g="$(median <"$tmp/group")" -v d="$(median <"$tmp/dash")" -v n="$repos" 'BEGIN {
  printf "group_page %d repositories: group page %.1f ms, dashboard %.1f ms, ratio %.2f (target <= 1.5)\n",
    n, g * 1000, d * 1000, g / d
}'
