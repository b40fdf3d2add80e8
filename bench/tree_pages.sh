#!/usr/bin/env bash
# What anonymous views of the folder and file pages of a large tree and of files with very long
# lines cost wendrix serve, on 127.0.0.1. The public repository bench/merge gets, made with git
# fast-import, a branch "main" of 100,000 small files in 1,000 folders (and a README) and a branch
# "long" of a few files: a README.md of one 8 MB line in the folder docs and a text file of one
# 8 MB line. For each page the script starts the server afresh, opens the page once on its own
# (so the views that follow find what a first view leaves behind: parsed templates, the read
# cache), times a bystander page (a small file's page of the same server) alone, reads the
# resident size at rest, then opens the page VIEWS times at once, ROUNDS times over, while the
# bystander page is fetched again and again. The cold cases empty the read cache first and open
# no page before the views, so the views of the first round are the first to read the large
# tree. It prints the peak resident size above rest (goal: under 100 MB), the size of one answer
# (goal for the large tree: under 2 MB), the bystander's
# median time during the views beside its quiet median, and the resident size SETTLE seconds
# after the views (goal: back to within 20 MB of rest).
#   WENDRIX_BIN    the wendrix program (default build/bench/src/cmd/wendrix)
#   MERGE_FIXTURE  the fixture program (default: beside WENDRIX_BIN's build, bench/merge_fixture)
#   VIEWS          views at once (default 6)
#   ROUNDS         rounds of views (default 3)
#   SETTLE         seconds after the views before the resident size is read again (default 12)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
wendrix=${WENDRIX_BIN:-$root/build/bench/src/cmd/wendrix}
fixture=${MERGE_FIXTURE:-$(dirname "$wendrix")/../../bench/merge_fixture}
views=${VIEWS:-6}
rounds=${ROUNDS:-3}
settle=${SETTLE:-12}

for tool in git curl; do
  command -v "$tool" >/dev/null || { echo "tree_pages: $tool is not installed (scripts/setup)" >&2; exit 1; }
done
[ -x "$wendrix" ] || { echo "tree_pages: $wendrix not built (scripts/dev bench)" >&2; exit 1; }
[ -x "$fixture" ] || { echo "tree_pages: $fixture not built (scripts/dev bench)" >&2; exit 1; }

bench=tree_pages
. "$root/bench/lib.sh"
bench_start
bench_git_env
mkdir -p "$HOME"

{ read -r bare; read -r _session; read -r _csrf; read -r _token; } < <("$fixture" "$tmp/state" "$tmp/storage" "$wendrix")
work=$tmp/work
git init -q --initial-branch main "$work"
# One commit of 100,000 files of 7 bytes each, dir000/file00.txt to dir999/file99.txt.
awk 'BEGIN {
  print "commit refs/heads/main"
  print "committer Bench <bench@example.test> 1700000000 +0000"
  m = "large tree"
  printf "data %d\n%s\n", length(m), m
  print "M 100644 inline README.md"
  r = "# Bench\n\nA large tree.\n"
  printf "data %d\n%s\n", length(r), r
  for (d = 0; d < 1000; d++) for (f = 0; f < 100; f++) {
    printf "M 100644 inline dir%03d/file%02d.txt\ndata 7\n%06d\n", d, f, d * 100 + f
  }
}' | git -C "$work" fast-import --quiet
# One commit of long lines: 8 MB of Markdown on one line as a folder's README, 8 MB of text on
# one line as a file, beside a small README.
long_md=$(awk 'BEGIN {
  s = "Some *emphasis*, a [link](https://example.test/a?b=c) and `code` with **strong** words & more. "
  t = s
  while (length(t) < 8000000) t = t t
  printf "%s", substr(t, 1, 8000000)
}')
long_txt=$(awk 'BEGIN {
  s = "0123456789 abcdefghij klmnopqrst uvwxyz <tag> \"quoted\" ABCDEFGHIJ "
  t = s
  while (length(t) < 8000000) t = t t
  printf "%s", substr(t, 1, 8000000)
}')
{
  echo "commit refs/heads/long"
  echo "committer Bench <bench@example.test> 1700000000 +0000"
  echo "data 10"
  echo "long lines"
  echo "M 100644 inline README.md"
  echo "data 8"
  echo "# Small"
  echo "M 100644 inline docs/README.md"
  echo "data ${#long_md}"
  printf '%s\n' "$long_md"
  echo "M 100644 inline data/line.txt"
  echo "data ${#long_txt}"
  printf '%s\n' "$long_txt"
} | git -C "$work" fast-import --quiet
unset long_md long_txt
WENDRIX_ROLE=maintainer git -C "$work" push -q "$bare" main long
rm -rf "$work"

port=$(free_port 27480)
dev_config "$port" >"$tmp/config.yml"
echo "cache_path: $tmp/readcache" >>"$tmp/config.yml"
site="http://127.0.0.1:$port"
bystander="$site/bench/merge/-/blob/README.md?rev=long"

printf 'tree_pages: %d anonymous views at once, %d rounds; goals: under 100 MB above rest, pages of\n' "$views" "$rounds"
printf '  the large tree under 2 MB, back to within 20 MB of rest %d s after\n' "$settle"
measure "root folder, 100,000 files" "$site/bench/merge/-/tree"
measure "7-byte file, 100,000 files" "$site/bench/merge/-/blob/dir500/file50.txt"
measure "root folder, cold cache" "$site/bench/merge/-/tree" cold
measure "7-byte file, cold cache" "$site/bench/merge/-/blob/dir500/file50.txt" cold
measure "folder, 8 MB one-line README" "$site/bench/merge/-/tree/docs?rev=long"
measure "file of one 8 MB line" "$site/bench/merge/-/blob/data/line.txt?rev=long"
