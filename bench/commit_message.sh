#!/usr/bin/env bash
# What views of a commit with a 10 MB message cost wendrix serve, on 127.0.0.1. Any pusher can
# write such a message. The public repository bench/large gets one commit whose message is a
# subject and a body of 10 MB (made with git commit -F). The script reads the server's resident
# size at rest, then opens the commit page VIEWS times at once (after one view on its own) and
# samples the resident size of the server and its git children together, printing the peak
# above rest (goal: under 100 MB for 6 views), the server's own peak, the size of one commit
# page and of one commit list page (goal: under 2 MB each), the whole message's size as the
# message route sends it, and the server's size three seconds after the views (goal: within
# 20 MB of rest).
#   WENDRIX_BIN    the wendrix program (default build/bench/src/cmd/wendrix)
#   CLONE_FIXTURE  the fixture program (default: beside WENDRIX_BIN's build, bench/clone_fixture)
#   VIEWS          views at once (default 6)
#   MESSAGE_MB     the message's size in MB (default 10)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
wendrix=${WENDRIX_BIN:-$root/build/bench/src/cmd/wendrix}
fixture=${CLONE_FIXTURE:-$(dirname "$wendrix")/../../bench/clone_fixture}
views=${VIEWS:-6}
message_mb=${MESSAGE_MB:-10}

for tool in git curl; do
  command -v "$tool" >/dev/null || { echo "commit_message: $tool is not installed (scripts/setup)" >&2; exit 1; }
done
[ -x "$wendrix" ] || { echo "commit_message: $wendrix not built (scripts/dev bench)" >&2; exit 1; }
[ -x "$fixture" ] || { echo "commit_message: $fixture not built (scripts/dev bench)" >&2; exit 1; }

bench=commit_message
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
printf 'note\n' >"$work/note.txt"
git -C "$work" add -A
awk -v mb="$message_mb" 'BEGIN {
  print "A commit whose message goes on and on"
  print ""
  for (n = 0; n < mb * 1e6; n += 38) printf "line %09d of a very long message\n", n
}' >"$tmp/message.txt"
git -C "$work" commit -q -F "$tmp/message.txt"
sha=$(git -C "$work" rev-parse HEAD)
WENDRIX_ROLE=maintainer git -C "$work" push -q "$bare" main
rm -rf "$work"

port=$(free_port 27380)
dev_config "$port" >"$tmp/config.yml"
"$wendrix" serve --config "$tmp/config.yml" >"$tmp/wendrix.log" 2>&1 &
wpid=$!
pids+=("$wpid")
wait_port "$port"
base="http://127.0.0.1:$port/bench/large"
page="$base/-/commit/$sha"

# The resident size of the server and every process below it, in MB.
tree_rss() {
  ps -e -o pid=,ppid=,rss= | awk -v root="$wpid" '
    {parent[$1] = $2; size[$1] = $3}
    END {
      for (p in parent) {
        q = p
        for (d = 0; d < 8 && q != root && q in parent; d++) q = parent[q]
        if (q == root) total += size[p]
      }
      printf "%.1f", total / 1024
    }'
}

curl -fsS -o /dev/null "http://127.0.0.1:$port/healthz"
curl -fsS -o "$tmp/page.html" "$page"
curl -fsS -o "$tmp/list.html" "$base/-/commits"
curl -fsS -o "$tmp/whole.txt" "$page/message"
sleep 2
idle=$(rss)
echo 5 >"/proc/$wpid/clear_refs"

sample_file=$tmp/samples
: >"$sample_file"
(while :; do tree_rss >>"$sample_file"; echo >>"$sample_file"; sleep 0.05; done) &
sampler=$!
pids+=("$sampler")
start=$(date +%s%N)
failed=0
fetchers=()
for i in $(seq "$views"); do curl -fsS -o /dev/null "$page" & fetchers+=($!); done
for j in "${fetchers[@]}"; do wait "$j" || failed=1; done
end=$(date +%s%N)
kill "$sampler" 2>/dev/null || true
wait "$sampler" 2>/dev/null || true
[ "$failed" = 0 ] || { echo "commit_message: a view failed" >&2; exit 1; }
peak=$(hwm)
tree_peak=$(sort -n "$sample_file" | tail -n 1)
sleep 3
after=$(rss)

awk -v i="$idle" -v p="$peak" -v t="$tree_peak" -v a="$after" -v v="$views" \
  -v ms="$(((end - start) / 1000000))" -v mb="$message_mb" \
  -v size="$(wc -c <"$tmp/page.html")" -v list="$(wc -c <"$tmp/list.html")" \
  -v whole="$(wc -c <"$tmp/whole.txt")" -v msg="$(wc -c <"$tmp/message.txt")" 'BEGIN {
  printf "commit_message: %d views at once of a commit whose message is %.1f MB\n", v, msg / 1e6
  printf "  resident size at rest %.1f MB; server and git children at the peak %.1f MB: %.1f MB above rest (goal: under 100 MB)\n", i, t, t - i
  printf "  the server alone at its peak %.1f MB: %.1f MB above rest; 3 s later %.1f MB: %.1f MB above rest (goal: within 20 MB)\n", p, p - i, a, a - i
  printf "  one commit page %.3f MB, one commit list page %.3f MB of HTML (goal: under 2 MB)\n", size / 1e6, list / 1e6
  printf "  the whole message from the message route: %.1f MB (%s)\n", whole / 1e6, (whole == msg ? "all of it" : "NOT the message")
  printf "  the views took %d ms\n", ms
}'
