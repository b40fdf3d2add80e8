#!/usr/bin/env bash
# What five push webhooks to a receiver that never answers cost a push over smart HTTP, beside the
# same push to a repository without hooks, in one run. Each delivery ends at its time limit
# (10 s); the goal is that the five together add at most that one limit. The address guard
# refuses loopback, so the script runs again inside a network namespace of its own (unshare),
# where the receiver sits on the documentation address 203.0.113.7 and wendrix serve on
# 127.0.0.1. Each run pushes one new commit of main to both repositories and times each push.
# It prints the medians and what the hooks add.
#   WENDRIX_BIN    the wendrix program (default build/bench/src/cmd/wendrix)
#   PUSH_FIXTURE   the fixture program (default: beside WENDRIX_BIN's build, bench/push_fixture)
#   HOOK_RECEIVER  the receiver (default: beside WENDRIX_BIN's build, bench/hook_receiver)
#   RUNS           pushes per repository (default 3)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
wendrix=${WENDRIX_BIN:-$root/build/bench/src/cmd/wendrix}
fixture=${PUSH_FIXTURE:-$(dirname "$wendrix")/../../bench/push_fixture}
receiver=${HOOK_RECEIVER:-$(dirname "$wendrix")/../../bench/hook_receiver}
runs=${RUNS:-3}
hooks=5
limit=10  # Seconds: the time limit of one delivery.
for tool in git curl unshare ip; do
  command -v "$tool" >/dev/null || { echo "push_hanging_hooks: $tool is not installed (scripts/setup)" >&2; exit 1; }
done
for prog in "$wendrix" "$fixture" "$receiver"; do
  [ -x "$prog" ] || { echo "push_hanging_hooks: $prog not built (scripts/dev bench)" >&2; exit 1; }
done

if [ -z "${PUSH_HANGING_NETNS:-}" ]; then
  export WENDRIX_BIN=$wendrix PUSH_FIXTURE=$fixture HOOK_RECEIVER=$receiver PUSH_HANGING_NETNS=1
  exec unshare -rn "$0" "$@"
fi
ip link set lo up
ip addr add 203.0.113.7/32 dev lo

bench=push_hanging_hooks
. "$root/bench/lib.sh"
bench_start
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

export HOME=$tmp/home GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null GIT_TERMINAL_PROMPT=0
export GIT_AUTHOR_NAME=Bench GIT_AUTHOR_EMAIL=bench@example.test
export GIT_COMMITTER_NAME=Bench GIT_COMMITTER_EMAIL=bench@example.test
mkdir -p "$HOME" "$tmp/seen"
token=$("$fixture" "$tmp/state" "$tmp/storage" "$wendrix")

"$receiver" 203.0.113.7:0 "$tmp/seen" hang >"$tmp/receiver.port" 2>"$tmp/receiver.log" &
pids+=($!)
for _ in $(seq 200); do [ -s "$tmp/receiver.port" ] && break; sleep 0.05; done
rport=$(cat "$tmp/receiver.port")
[ -n "$rport" ] || { echo "push_hanging_hooks: the receiver did not start" >&2; exit 1; }

port=$(free_port 26180)
cat >"$tmp/config.yml" <<YAML
base_url: http://127.0.0.1:$port
listen: 127.0.0.1:$port
state_path: $tmp/state
storage_path: $tmp/storage
auth:
  mode: dev
  dev_user: bench
YAML
"$wendrix" serve --config "$tmp/config.yml" >"$tmp/wendrix.log" 2>&1 &
pids+=($!)
wait_port "$port"

for i in $(seq "$hooks"); do
  printf '{"name":"hook %s","preset":"generic","url":"http://203.0.113.7:%s/hook/%s","events":["push"]}' \
    "$i" "$rport" "$i" >"$tmp/hook.json"
  curl -fsS -o /dev/null -H "Authorization: Bearer $token" -H "Content-Type: application/json" \
    --data-binary "@$tmp/hook.json" "http://127.0.0.1:$port/api/v1/repos/bench/hooked/webhooks"
done

seen() { [ -f "$tmp/seen/log" ] && wc -l <"$tmp/seen/log" || echo 0; }
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.4f\n", b - a}'; }
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

git init -q --initial-branch main "$tmp/work"
cd "$tmp/work"
git remote add plain "http://bench:$token@127.0.0.1:$port/bench/plain.git"
git remote add hooked "http://bench:$token@127.0.0.1:$port/bench/hooked.git"
n=0
commit() {
  n=$((n + 1))
  printf 'change %s\n' "$n" >"file$((n % 7)).txt"
  git add -A
  git commit -q -m "change $n"
}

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
