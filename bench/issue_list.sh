#!/usr/bin/env bash
# The issue list page of a repository with many issues (labels, assignees, milestones,
# comments) beside the JSON list of the same issues from the issue API, served by one wendrix
# serve in the same run: after one warm-up request each, the requests alternate; the script
# prints each median and the ratio (page / JSON; the target is at most 3.0).
#   WENDRIX_BIN    the wendrix program (default build/bench/src/cmd/wendrix)
#   ISSUE_FIXTURE  the fixture program (default: beside WENDRIX_BIN's build, bench/issue_fixture)
#   ISSUES         issues in the repository (default 5000)
#   RUNS           requests per side (default 20)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
wendrix=${WENDRIX_BIN:-$root/build/bench/src/cmd/wendrix}
fixture=${ISSUE_FIXTURE:-$(dirname "$wendrix")/../../bench/issue_fixture}
issues=${ISSUES:-5000}
runs=${RUNS:-20}

command -v curl >/dev/null || { echo "issue_list: curl is not installed (scripts/setup)" >&2; exit 1; }
[ -x "$wendrix" ] || { echo "issue_list: $wendrix not built (scripts/dev bench)" >&2; exit 1; }
[ -x "$fixture" ] || { echo "issue_list: $fixture not built (scripts/dev bench)" >&2; exit 1; }

bench=issue_list
. "$root/bench/lib.sh"
bench_start

token=$("$fixture" "$tmp/state" "$issues")
mkdir -p "$tmp/storage"
port=$(free_port 25080)
dev_config "$port" >"$tmp/config.yml"
"$wendrix" serve --config "$tmp/config.yml" >"$tmp/wendrix.log" 2>&1 &
pids+=($!)
wait_port "$port"

page="http://127.0.0.1:$port/bench/garden/-/issues?state=all"
api="http://127.0.0.1:$port/api/v1/repos/bench/garden/issues?state=all"
# One request's time in milliseconds; a status other than 200 ends the script.
fetch() {
  local out
  out=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' "$@")
  [ "${out%% *}" = 200 ] || { echo "issue_list: $* answered ${out%% *}" >&2; exit 1; }
  awk -v t="${out#* }" 'BEGIN { printf "%.3f\n", t * 1000 }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

fetch "$page" >/dev/null
fetch -H "Authorization: Bearer $token" "$api" >/dev/null
: >"$tmp/page.ms"
: >"$tmp/api.ms"
for _ in $(seq "$runs"); do
  fetch "$page" >>"$tmp/page.ms"
  fetch -H "Authorization: Bearer $token" "$api" >>"$tmp/api.ms"
done
p=$(median <"$tmp/page.ms")
a=$(median <"$tmp/api.ms")
echo "issue_list: $issues issues, $runs requests each"
echo "issue_list: page p50 ${p} ms, JSON list p50 ${a} ms"
awk -v p="$p" -v a="$a" 'BEGIN { r = p / a; printf "issue_list: ratio %.2f (target at most 3.0)\n", r; exit (r <= 3.0) ? 0 : 1 }'
