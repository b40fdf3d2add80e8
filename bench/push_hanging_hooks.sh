#!/usr/bin/env bash
# What five push webhooks to a receiver that never answers cost a push over smart HTTP, beside the
# same push to a repository without hooks, in one run. Each delivery ends at its time limit
# (10 s); the goal is that the five together add at most that one limit. The address guard
# refuses loopback, so the script runs again inside a network namespace of its own (unshare),
# where the receiver sits on the documentation address 203.0.113.7 and wendrix serve on
# 127.0.0.1. Each run pushes one new commit of main to both repositories and times each push.
# It prints the medians and what the hooks add.
#   WENDRIX_BIN, PUSH_FIXTURE, HOOK_RECEIVER  as bench/push_site.sh says
#   RUNS           pushes per repository (default 3)
set -euo pipefail
runs=${RUNS:-3}
limit=10  # Seconds: the time limit of one delivery.
bench=push_hanging_hooks hooks=5 receiver_mode=hang first_port=26180
. "$(cd "$(dirname "$0")" && pwd)/push_site.sh"

# The server's first push warms it up; it goes to the repository without hooks.
commit
git push -q plain main
: >"$tmp/plain" && : >"$tmp/hooked"
for run in $(seq "$runs"); do
  commit
  start=$(now)
  git push -q plain main
  end=$(now)
  elapsed "$start" "$end" >>"$tmp/plain"
  start=$(now)
  git push -q hooked main
  end=$(now)
  elapsed "$start" "$end" >>"$tmp/hooked"
  # Each hooked push offered its event to every hook: the receiver saw them all.
  [ "$(seen)" -eq $((run * hooks)) ] ||
    { echo "push_hanging_hooks: the receiver has $(seen) of $((run * hooks)) requests" >&2; exit 1; }
done

awk -v p="$(median <"$tmp/plain")" -v h="$(median <"$tmp/hooked")" -v k="$hooks" -v r="$runs" \
  -v l="$limit" 'BEGIN {
  printf "push_hanging_hooks: one commit pushed over HTTP, %d push hooks to a receiver that never answers, %d runs (medians)\n", k, r
  printf "  push without hooks %.2f s, with the hooks %.2f s\n", p, h
  printf "  the hooks add %.2f s (goal: at most the %d s time limit of one delivery)\n", h - p, l
}'
