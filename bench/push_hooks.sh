#!/usr/bin/env bash
# What ten generic webhooks add to a push of 20 commits over smart HTTP, beside curl posting the
# same ten documents, in one run. The address guard refuses loopback, so the script runs again
# inside a network namespace of its own (unshare), where the receiver sits on the
# documentation address 203.0.113.7 and wendrix serve on 127.0.0.1. Each run pushes 20 new
# commits of main to a repository without hooks (the push alone) and to one with ten hooks (from
# the start of the push until the tenth document has arrived), then posts that push's ten
# documents with ten curl calls. It prints the medians and the ratio (time the hooks add / curl's
# time; the target is at most 1.5).
#   WENDRIX_BIN, PUSH_FIXTURE, HOOK_RECEIVER  as bench/push_site.sh says
#   RUNS           pushes per repository (default 7)
set -euo pipefail
runs=${RUNS:-7}
bench=push_hooks hooks=10 receiver_mode= first_port=26080
. "$(cd "$(dirname "$0")" && pwd)/push_site.sh"
wait_seen() {  # wait_seen <count>: until the receiver has that many requests, at most a minute
  for _ in $(seq 6000); do
    [ "$(seen)" -ge "$1" ] && return
    sleep 0.01
  done
  echo "push_hooks: the receiver has $(seen) of $1 requests; serve's log:" >&2
  tail -20 "$tmp/wendrix.log" >&2
  exit 1
}
n=0
twenty() {  # twenty new commits on main, each changing two files
  for _ in $(seq 20); do
    n=$((n + 1))
    printf 'line %s\n' "$n" >>notes.txt
    printf 'change %s\n' "$n" >"file$((n % 7)).txt"
    git add -A
    git commit -q -m "change $n"
  done
}

# One push each to warm up; each run then times both pushes and the ten curl posts.
twenty
git push -q plain main
git push -q hooked main
expected=$hooks
wait_seen "$expected"
: >"$tmp/plain" && : >"$tmp/hooked" && : >"$tmp/added" && : >"$tmp/curl"
for _ in $(seq "$runs"); do
  twenty
  start=$(now)
  git push -q plain main
  end=$(now)
  plain=$(elapsed "$start" "$end")

  first=$((expected + 1))
  start=$(now)
  git push -q hooked main
  end=$(now)
  expected=$((expected + hooks))
  wait_seen "$expected"
  last=$(awk -v f="$first" '$1 >= f {print $3}' "$tmp/seen/log" | sort -n | tail -1)
  hooked=$(awk -v a="$start" -v b="$end" -v c="$last" 'BEGIN {e = (c > b) ? c : b; printf "%.4f\n", e - a}')

  # The same ten documents, each posted to its hook's address by a curl of its own.
  start=$(now)
  awk -v f="$first" -v l="$expected" '$1 >= f && $1 <= l {print $1, $2}' "$tmp/seen/log" |
    while read -r id path; do
      curl -fsS --noproxy '*' -o /dev/null -H "Content-Type: application/json" \
        --data-binary "@$tmp/seen/$id" "http://203.0.113.7:$rport$path"
    done
  end=$(now)
  expected=$((expected + hooks))
  wait_seen "$expected"

  echo "$plain" >>"$tmp/plain"
  echo "$hooked" >>"$tmp/hooked"
  awk -v p="$plain" -v h="$hooked" 'BEGIN {printf "%.4f\n", h - p}' >>"$tmp/added"
  elapsed "$start" "$end" >>"$tmp/curl"
done

# Each document names the push it came from: the check that the hooks delivered what was timed.
grep -q '"commits":\[' "$tmp/seen/$expected" ||
  { echo "push_hooks: the last document holds no commit list" >&2; exit 1; }
awk -v p="$(median <"$tmp/plain")" -v h="$(median <"$tmp/hooked")" -v a="$(median <"$tmp/added")" \
  -v c="$(median <"$tmp/curl")" -v k="$hooks" -v r="$runs" 'BEGIN {
  printf "push_hooks: 20 commits pushed over HTTP, %d generic hooks, %d runs (medians)\n", k, r
  printf "  push without hooks %.1f ms, with hooks until the last delivery %.1f ms\n", p * 1000, h * 1000
  printf "  the hooks add %.1f ms; curl posting the %d documents %.1f ms\n", a * 1000, k, c * 1000
  printf "  ratio (hooks / curl): %.2f (target at most 1.5)\n", a / c
}'
