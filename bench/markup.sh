#!/usr/bin/env bash
# Markdown and highlighting throughput beside peers, in one run, on the same files: our
# renderer against cmark-gfm (with its table and task-list extensions) on a 1 MiB document,
# and our highlighter against the highlight program (HTML fragment) on 512 KiB of C. Every
# program runs as a process that reads the file and writes its HTML to /dev/null; the runs
# alternate, and the script prints the median of each and the throughput ratio (ours / peer;
# the target is at least 1).
#   WENDRIX_BIN    the wendrix program (default build/bench/src/cmd/wendrix); the driver is
#                  taken from the same build
#   MARKUP_RENDER  the driver (default: beside WENDRIX_BIN's build, bench/markup_render)
#   RUNS           runs per program (default 15)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
wendrix=${WENDRIX_BIN:-$root/build/bench/src/cmd/wendrix}
driver=${MARKUP_RENDER:-$(dirname "$wendrix")/../../bench/markup_render}
runs=${RUNS:-15}

for tool in cmark-gfm highlight; do
  command -v "$tool" >/dev/null || { echo "markup: $tool is not installed (scripts/setup bench)" >&2; exit 1; }
done
[ -x "$driver" ] || { echo "markup: $driver not built (scripts/dev bench)" >&2; exit 1; }

bench=markup
. "$root/bench/lib.sh"
bench_start

"$driver" md-doc $((1 << 20)) >"$tmp/doc.md"
"$driver" c-src $((512 << 10)) >"$tmp/module.c"

# Microseconds one run of the command takes.
run_us() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000))
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# compare <label> <file> <our command...> -- <peer name> <peer command...>
compare() {
  local label=$1 file=$2
  shift 2
  local ours=() peer=()
  while [ "$1" != "--" ]; do ours+=("$1"); shift; done
  shift
  local peer_name=$1
  shift
  peer=("$@")
  : >"$tmp/ours" && : >"$tmp/peer"
  "${ours[@]}" >/dev/null && "${peer[@]}" >/dev/null  # warm the page cache
  for _ in $(seq "$runs"); do
    run_us "${ours[@]}" >>"$tmp/ours"
    run_us "${peer[@]}" >>"$tmp/peer"
  done
  local bytes mo mp
  bytes=$(stat -c %s "$file")
  mo=$(median <"$tmp/ours")
  mp=$(median <"$tmp/peer")
  awk -v l="$label" -v p="$peer_name" -v b="$bytes" -v o="$mo" -v q="$mp" 'BEGIN {
    printf "%s: %d bytes; wendrix %.1f ms (%.0f MB/s), %s %.1f ms (%.0f MB/s); throughput ratio %.2f (target >= 1)\n",
      l, b, o / 1000, b / o, p, q / 1000, b / q, q / o }'
}

compare markdown "$tmp/doc.md" "$driver" md "$tmp/doc.md" -- \
  cmark-gfm cmark-gfm -e table -e tasklist "$tmp/doc.md"
compare highlight "$tmp/module.c" "$driver" hl "$tmp/module.c" -- \
  highlight highlight --syntax=c --out-format=html --fragment -i "$tmp/module.c"
