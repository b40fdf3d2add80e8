# The shared start of the push webhook benchmarks; sourced, never run. The address guard refuses
# loopback, so the calling script runs again inside a network namespace of its own (unshare),
# where the receiver sits on the documentation address 203.0.113.7 and wendrix serve on
# 127.0.0.1. The server holds the fixture's two repositories, bench/plain without hooks and
# bench/hooked with `hooks` generic push hooks to the receiver; the work tree $tmp/work has both
# as remotes. Before sourcing, the script sets:
#   bench          its name (for messages and its namespace's marker)
#   hooks          how many hooks bench/hooked gets
#   receiver_mode  empty for a receiver that answers at once, "hang" for one that never answers
#   first_port     where to look for a free port for serve
#   other_users    (may be unset) names of further users the fixture makes, each with a token
# After it: $root, $tmp, $token, $port, $rport, the further users' tokens in $tmp/tokens (one a
# line, in the order named, after bench's), and seen, now, elapsed, median and commit (a new
# commit of main in the work tree, the current folder).
#   WENDRIX_BIN    the wendrix program (default build/bench/src/cmd/wendrix)
#   PUSH_FIXTURE   the fixture program (default: beside WENDRIX_BIN's build, bench/push_fixture)
#   HOOK_RECEIVER  the receiver (default: beside WENDRIX_BIN's build, bench/hook_receiver)

root=$(cd "$(dirname "$0")/.." && pwd)
wendrix=${WENDRIX_BIN:-$root/build/bench/src/cmd/wendrix}
fixture=${PUSH_FIXTURE:-$(dirname "$wendrix")/../../bench/push_fixture}
receiver=${HOOK_RECEIVER:-$(dirname "$wendrix")/../../bench/hook_receiver}
for tool in git curl unshare ip; do
  command -v "$tool" >/dev/null || { echo "$bench: $tool is not installed (scripts/setup)" >&2; exit 1; }
done
for prog in "$wendrix" "$fixture" "$receiver"; do
  [ -x "$prog" ] || { echo "$bench: $prog not built (scripts/dev bench)" >&2; exit 1; }
done

if [ "${PUSH_BENCH_NETNS:-}" != "$bench" ]; then
  export WENDRIX_BIN=$wendrix PUSH_FIXTURE=$fixture HOOK_RECEIVER=$receiver PUSH_BENCH_NETNS=$bench
  exec unshare -rn "$0" "$@"
fi
ip link set lo up
ip addr add 203.0.113.7/32 dev lo

. "$root/bench/lib.sh"
bench_start
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

bench_git_env
mkdir -p "$HOME" "$tmp/seen"
# shellcheck disable=SC2086  # The names are words.
"$fixture" "$tmp/state" "$tmp/storage" "$wendrix" ${other_users:-} >"$tmp/tokens"
token=$(sed -n 1p "$tmp/tokens")

"$receiver" 203.0.113.7:0 "$tmp/seen" ${receiver_mode:+"$receiver_mode"} >"$tmp/receiver.port" 2>"$tmp/receiver.log" &
pids+=($!)
for _ in $(seq 200); do [ -s "$tmp/receiver.port" ] && break; sleep 0.05; done
rport=$(cat "$tmp/receiver.port")
[ -n "$rport" ] || { echo "$bench: the receiver did not start" >&2; exit 1; }

port=$(free_port "$first_port")
dev_config "$port" >"$tmp/config.yml"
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
n=0
commit() {
  n=$((n + 1))
  printf 'change %s\n' "$n" >"file$((n % 7)).txt"
  git add -A
  git commit -q -m "change $n"
}

git init -q --initial-branch main "$tmp/work"
cd "$tmp/work"
git remote add plain "http://bench:$token@127.0.0.1:$port/bench/plain.git"
git remote add hooked "http://bench:$token@127.0.0.1:$port/bench/hooked.git"
