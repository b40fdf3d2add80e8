#!/usr/bin/env bash
# What anonymous views of the pages and answers of a repository's long lists cost wendrix serve,
# on 127.0.0.1. The public repository bench/merge gets, made with git fast-import straight into
# its bare repository, a history of 100 commits on "main" whose newest adds a flat folder "all"
# of 100,000 small files, 50,000 tags on those commits and 50,000 branches beside main; the
# refs are packed as git gc packs them (LOOSE=1 keeps them loose, as pushes leave them). For
# each page the script starts the server afresh, opens the page once on its own, times a
# bystander page (a small file's page of the same server) alone, reads the resident size at
# rest, then opens the page VIEWS times at once, ROUNDS times over, while the bystander page is
# fetched again and again. It prints the peak resident size above rest (goal: under 100 MB for
# six views), the size of one answer (goal: under 2 MB), the bystander's median time during the
# views beside its quiet median (goal: within 2x), and the resident size SETTLE seconds after the
# views (goal: back to within 20 MB of rest).
#   WENDRIX_BIN    the wendrix program (default build/bench/src/cmd/wendrix)
#   MERGE_FIXTURE  the fixture program (default: beside WENDRIX_BIN's build, bench/merge_fixture)
#   VIEWS          views at once (default 6)
#   ROUNDS         rounds of views (default 3)
#   SETTLE         seconds after the views before the resident size is read again (default 12)
#   LOOSE          1: leave the 100,000 refs loose
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
wendrix=${WENDRIX_BIN:-$root/build/bench/src/cmd/wendrix}
fixture=${MERGE_FIXTURE:-$(dirname "$wendrix")/../../bench/merge_fixture}
views=${VIEWS:-6}
rounds=${ROUNDS:-3}
settle=${SETTLE:-12}

for tool in git curl; do
  command -v "$tool" >/dev/null || { echo "long_lists: $tool is not installed (scripts/setup)" >&2; exit 1; }
done
[ -x "$wendrix" ] || { echo "long_lists: $wendrix not built (scripts/dev bench)" >&2; exit 1; }
[ -x "$fixture" ] || { echo "long_lists: $fixture not built (scripts/dev bench)" >&2; exit 1; }

bench=long_lists
. "$root/bench/lib.sh"
bench_start
bench_git_env
mkdir -p "$HOME"

{ read -r bare; read -r _session; read -r _csrf; read -r _token; } < <("$fixture" "$tmp/state" "$tmp/storage" "$wendrix")
# 100 commits on main, the newest adding all/f000000.txt to all/f099999.txt (one blob of 7
# bytes); 50,000 light tags t00000..t49999 and 50,000 branches b00000..b49999, each on one of the
# 100 commits.
awk 'BEGIN {
  print "blob"; print "mark :1000000"; print "data 7"; print "small"
  for (c = 1; c <= 100; c++) {
    print "commit refs/heads/main"
    printf "mark :%d\n", c
    printf "committer Bench <bench@example.test> %d +0000\n", 1700000000 + c * 60
    m = "commit " c
    printf "data %d\n%s\n", length(m), m
    if (c == 1) {
      print "M 100644 inline README.md"
      r = "# Bench\n\nLong lists.\n"
      printf "data %d\n%s\n", length(r), r
    }
    if (c == 100) for (f = 0; f < 100000; f++) printf "M 100644 :1000000 all/f%06d.txt\n", f
  }
  for (t = 0; t < 50000; t++) printf "reset refs/tags/t%05d\nfrom :%d\n\n", t, t % 100 + 1
  for (b = 0; b < 50000; b++) printf "reset refs/heads/b%05d\nfrom :%d\n\n", b, b % 100 + 1
}' | git -C "$bare" fast-import --quiet --force
[ "${LOOSE:-}" = 1 ] || git -C "$bare" pack-refs --all

port=$(free_port 27480)
dev_config "$port" >"$tmp/config.yml"
echo "cache_path: $tmp/readcache" >>"$tmp/config.yml"
site="http://127.0.0.1:$port"
bystander="$site/bench/merge/-/blob/README.md"

printf 'long_lists: %d anonymous views at once, %d rounds, refs %s; goals: under 100 MB above\n' "$views" "$rounds" "$([ "${LOOSE:-}" = 1 ] && echo loose || echo packed)"
printf '  rest, pages under 2 MB, the bystander within 2x quiet, back to within 20 MB of rest %d s after\n' "$settle"
api=$site/api/v1/projects/bench/merge/repository
measure "tags page, 50,000 tags" "$site/bench/merge/-/tags"
measure "tags page 500" "$site/bench/merge/-/tags?page=500"
measure "tags found by name" "$site/bench/merge/-/tags?q=t4999"
measure "overview, 50,000+50,000 refs" "$site/bench/merge"
measure "branches page" "$site/bench/merge/-/branches"
measure "branches API, page 400" "$api/branches?per_page=100&page=400"
measure "folder of 100,000 files" "$site/bench/merge/-/tree/all"
measure "its page 100" "$site/bench/merge/-/tree/all?page=100"
measure "tree API, page 900" "$api/tree?path=all&per_page=100&page=900"
