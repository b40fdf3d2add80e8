#!/usr/bin/env bash
# The Changes tab of a merge request whose diff adds a file of 2,000 lines and carries 50 line
# comments, beside the commit page of the same diff, one request each after a warm-up. Prints
# both times and their ratio (Changes tab / commit page; the target is at most 1.3). Then, for a
# second merge request whose change adds a CSV of 32 MB, once the server is done with the push
# (no git of its own runs): one view each of its page, its Changes tab and the commit page of the
# same commit, and its link-preview picture twice (drawn, then from the card cache), each with
# the git diffs and the git runs it started; goal: each page reads the change once, and the card
# from the cache runs no git at all.
#   WENDRIX_BIN    the wendrix program (default build/bench/src/cmd/wendrix)
#   MERGE_FIXTURE  the fixture program (default: beside WENDRIX_BIN's build, bench/merge_fixture)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
wendrix=${WENDRIX_BIN:-$root/build/bench/src/cmd/wendrix}
fixture=${MERGE_FIXTURE:-$(dirname "$wendrix")/../../bench/merge_fixture}

for tool in git curl; do
  command -v "$tool" >/dev/null || { echo "mr_changes: $tool is not installed (scripts/setup)" >&2; exit 1; }
done
[ -x "$wendrix" ] || { echo "mr_changes: $wendrix not built (scripts/dev bench)" >&2; exit 1; }
[ -x "$fixture" ] || { echo "mr_changes: $fixture not built (scripts/dev bench)" >&2; exit 1; }

bench=mr_changes
. "$root/bench/lib.sh"
bench_start

bench_git_env
mkdir -p "$HOME"

{ read -r bare; read -r session; read -r csrf; read -r token; } < <("$fixture" "$tmp/state" "$tmp/storage" "$wendrix")
git init -q --initial-branch main "$tmp/work"
echo "# bench" >"$tmp/work/README.md"
git -C "$tmp/work" add -A
git -C "$tmp/work" commit -q -m "start"
git -C "$tmp/work" checkout -q -b feat
for n in $(seq 2000); do printf 'int value_%s = compute(%s, "line %s");\n' "$n" "$n" "$n"; done >"$tmp/work/big.c"
git -C "$tmp/work" add -A
git -C "$tmp/work" commit -q -m "a big file"
sha=$(git -C "$tmp/work" rev-parse HEAD)
WENDRIX_ROLE=maintainer git -C "$tmp/work" push -q "$bare" main feat
rm -rf "$tmp/work"

wport=$(free_port 25180)
# git for the server: the real one, with every run and every diff it starts noted.
mkdir -p "$tmp/bin"
cat >"$tmp/bin/git" <<SH
#!/bin/sh
echo run >>"$tmp/runs"
for a in "\$@"; do [ "\$a" = diff ] && echo diff >>"$tmp/diffs"; done
exec $(command -v git) "\$@"
SH
chmod +x "$tmp/bin/git"
: >"$tmp/diffs"
: >"$tmp/runs"
dev_config "$wport" >"$tmp/config.yml"
printf 'git:\n  binary: %s\n' "$tmp/bin/git" >>"$tmp/config.yml"
"$wendrix" serve --config "$tmp/config.yml" >"$tmp/wendrix.log" 2>&1 &
wpid=$!
pids+=($wpid)
wait_port "$wport"
site="http://127.0.0.1:$wport"
cookie="wendrix_session=$session"

code=$(curl -sS -o /dev/null -w '%{http_code}' -b "$cookie" \
  --data "csrf=$csrf&source=feat&target=main&title=Big" "$site/bench/merge/-/merge-requests")
[ "$code" = 303 ] || { echo "mr_changes: opening the merge request answered $code" >&2; exit 1; }
for n in $(seq 50); do
  line=$((n * 40))
  code=$(curl -sS -o /dev/null -w '%{http_code}' -b "$cookie" \
    --data "csrf=$csrf&path=big.c&line_start=$line&line_end=$line&body=note+$n" \
    "$site/bench/merge/-/merge-requests/1/notes")
  [ "$code" = 303 ] || { echo "mr_changes: note $n answered $code" >&2; exit 1; }
done

seconds() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f\n", b - a}'; }
timed() {
  curl -sS -o /dev/null -b "$cookie" "$1" # warm-up: the read cache and the page templates
  local start end
  start=$(date +%s.%N)
  curl -sS -o "$tmp/page.html" -b "$cookie" "$1"
  end=$(date +%s.%N)
  seconds "$start" "$end"
}
tab=$(timed "$site/bench/merge/-/merge-requests/1?tab=changes")
notes=$(grep -c 'class="linenote"' "$tmp/page.html" || true)
[ "$notes" = 50 ] || { echo "mr_changes: the Changes tab shows $notes line comments" >&2; exit 1; }
commit=$(timed "$site/bench/merge/-/commit/$sha")

printf 'mr_changes: a diff of 2,000 added lines, 50 line comments, on 127.0.0.1, one run each\n'
printf '  %-40s %s s\n' "the merge request's Changes tab" "$tab"
printf '  %-40s %s s\n' "the commit page of the same diff" "$commit"
awk -v t="$tab" -v c="$commit" 'BEGIN {printf "  ratio (Changes tab / commit page): %.3f (target at most 1.3)\n", t / c}'

# The second change: a CSV of 32 MB on a branch of its own, and its merge request.
git clone -q "$bare" "$tmp/work"
git -C "$tmp/work" checkout -q -b csv
awk 'BEGIN {
  print "id,name,value,amount"
  for (i = 1; i <= 1000000; i++) printf "%d,item%07d,%d,%d.%02d\n", i, i, i % 997, i % 1000, i % 100
}' >"$tmp/work/data.csv"
csv_mb=$(du -m "$tmp/work/data.csv" | cut -f1)
git -C "$tmp/work" add -A
git -C "$tmp/work" -c gc.auto=0 commit -q -m "add the data"
csv_sha=$(git -C "$tmp/work" rev-parse HEAD)
WENDRIX_ROLE=maintainer git -C "$tmp/work" push -q "$bare" csv
rm -rf "$tmp/work"
code=$(curl -sS -o /dev/null -w '%{http_code}' -b "$cookie" \
  --data "csrf=$csrf&source=csv&target=main&title=Data" "$site/bench/merge/-/merge-requests")
[ "$code" = 303 ] || { echo "mr_changes: opening the second merge request answered $code" >&2; exit 1; }
# What the server does after a push and a new request (its events) runs no git any more.
idle_git() {
  local quiet=0
  for _ in $(seq 1200); do
    if [ -z "$(ps --ppid "$wpid" -o pid= || true)" ]; then quiet=$((quiet + 1)); else quiet=0; fi
    [ "$quiet" -ge 12 ] && return
    sleep 0.25
  done
}
diffs() { wc -l <"$tmp/diffs"; }
runs() { wc -l <"$tmp/runs"; }
once() {  # once <label> <url> [curl options]: one fetch, its time and the git diffs and runs it started
  local before runs_before start end
  idle_git
  before=$(diffs)
  runs_before=$(runs)
  start=$(date +%s.%N)
  curl -sS -o /dev/null -D "$tmp/headers" "${@:3}" "$2"
  end=$(date +%s.%N)
  printf '  %-40s %7s s  %d git diff, %d git runs%s\n' "$1" "$(seconds "$start" "$end")" \
    "$(($(diffs) - before))" "$(($(runs) - runs_before))" \
    "$(grep -i '^x-card-cache:' "$tmp/headers" | tr -d '\r' | sed 's/^[^:]*: */, card /')"
}
printf 'mr_changes: a change adding a CSV of %s MB, one view each\n' "$csv_mb"
once "the merge request's page" "$site/bench/merge/-/merge-requests/2" -b "$cookie"
once "its Changes tab" "$site/bench/merge/-/merge-requests/2?tab=changes" -b "$cookie"
once "the commit page of the same commit" "$site/bench/merge/-/commit/$csv_sha" -b "$cookie"
card="$site/-/card.png?path=%2Fbench%2Fmerge%2F-%2Fmerge-requests%2F2"
once "its link-preview picture" "$card"
once "its link-preview picture again" "$card"
