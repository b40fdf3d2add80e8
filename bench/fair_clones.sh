#!/usr/bin/env bash
# Clone time of a waiting client beside others who hold the server's places, as a ratio to
# clones on a quiet server (the target is under 2, with no clone refused). The ratio is of the
# mean time: one clone that waits for a place shows there, where a median would hide it. Two runs against
# wendrix serve on 127.0.0.1, each comparing RUNS clones without and with the pressure:
#   ssh   SSH clones beside 4 networks (127.0.11-14.x) of STALL connections each that stop in
#         the sign-in: ssh whose key's passphrase program never answers, started again whenever
#         the server lets one go, so every handshake place stays wanted.
#   http  anonymous HTTP clones beside one user who sends request bodies slowly (curl
#         --limit-rate, above the server's minimum body rate) from 4 networks (127.0.21-24.x) to
#         their own repository: FETCHES fetch bodies and PUSHES push bodies per network.
#   WENDRIX_BIN    the wendrix program (default build/bench/src/cmd/wendrix)
#   CLONE_FIXTURE  the fixture program (default: beside WENDRIX_BIN's build, bench/clone_fixture)
#   RUNS           clones per case (default 10)
#   STALL          stalling SSH connections per network (default 16)
#   FETCHES        slow fetch bodies per network (default 8)
#   PUSHES         slow push bodies per network (default 2)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
wendrix=${WENDRIX_BIN:-$root/build/bench/src/cmd/wendrix}
fixture=${CLONE_FIXTURE:-$(dirname "$wendrix")/../../bench/clone_fixture}
runs=${RUNS:-10}
stall=${STALL:-16}
fetches=${FETCHES:-8}
pushes=${PUSHES:-2}

for tool in git ssh ssh-keygen curl; do
  command -v "$tool" >/dev/null || { echo "fair_clones: $tool is not installed (scripts/setup)" >&2; exit 1; }
done
[ -x "$wendrix" ] || { echo "fair_clones: $wendrix not built (scripts/dev bench)" >&2; exit 1; }
[ -x "$fixture" ] || { echo "fair_clones: $fixture not built (scripts/dev bench)" >&2; exit 1; }

bench=fair_clones
. "$root/bench/lib.sh"
bench_start
trap '' PIPE

bench_git_env
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
mkdir -p "$HOME"

# The user "bench" with its public repository "large" (a few hundred small files) and its key;
# the same key with a passphrase for the stalling connections.
ssh-keygen -q -t ed25519 -N "" -C bench -f "$tmp/client"
cp "$tmp/client" "$tmp/locked"
cp "$tmp/client.pub" "$tmp/locked.pub"
ssh-keygen -q -p -P "" -N "a passphrase" -f "$tmp/locked" >/dev/null
bare=$("$fixture" "$tmp/state" "$tmp/storage" "$wendrix" "$tmp/client.pub")
git init -q --initial-branch main "$tmp/work"
for n in $(seq 300); do head -c 2000 /dev/urandom | base64 >"$tmp/work/file$n.txt"; done
git -C "$tmp/work" add -A
git -C "$tmp/work" commit -q -m files
WENDRIX_ROLE=maintainer git -C "$tmp/work" push -q "$bare" main
tip=$(git -C "$bare" rev-parse main)

hport=$(free_port 23380)
sport=$(free_port 23522)
{
  dev_config "$hport"
  cat <<YAML
ssh:
  enabled: true
  listen: 127.0.0.1:$sport
YAML
} >"$tmp/config.yml"
token=$("$wendrix" token create --config "$tmp/config.yml" --user bench --name slow | tail -n 1)
"$wendrix" serve --config "$tmp/config.yml" >"$tmp/wendrix.log" 2>&1 &
pids+=($!)
wait_port "$hport"
wait_port "$sport"

ssh_cmd="ssh -F /dev/null -i $tmp/client -o IdentitiesOnly=yes -o IdentityAgent=none -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o ConnectTimeout=120 -p $sport"
now() { date +%s.%N; }
mean() { awk '{s += $1} END {print (NR > 0) ? s / NR : 0}'; }
slowest() { sort -n | tail -n 1; }

# Clones of the repository RUNS times over the given URL; each time on a line, failures counted
# in $tmp/failed.
clones() {
  local url=$1 out=$2 i t0 t1
  : >"$out"
  for i in $(seq "$runs"); do
    rm -rf "$tmp/clone"
    t0=$(now)
    if GIT_SSH_COMMAND=$ssh_cmd git clone -q "$url" "$tmp/clone" 2>>"$tmp/clone.err"; then
      t1=$(now)
      awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.4f\n", b - a}' >>"$out"
    else
      echo 1 >>"$tmp/failed"
    fi
  done
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (a > 0) ? b / a : 0}'; }
report() {
  local name=$1 quiet with failed
  quiet=$(mean <"$tmp/$name.quiet")
  with=$(mean <"$tmp/$name.with")
  failed=0
  [ ! -f "$tmp/failed" ] || failed=$(wc -l <"$tmp/failed")
  printf 'fair_clones %s: mean %.3f s quiet, %.3f s beside the pressure (slowest %.3f s): ratio %s (target < 2), refused or failed %d of %d\n' \
    "$name" "$quiet" "$with" "$(slowest <"$tmp/$name.with")" "$(ratio "$quiet" "$with")" "$failed" "$((2 * runs))"
  [ "$failed" -eq 0 ] || tail -n 3 "$tmp/clone.err" | sed 's/^/  /' >&2
  rm -f "$tmp/failed" "$tmp/clone.err"
}

# ---- SSH: stalling sign-ins from four networks.
ssh_url="ssh://git@127.0.0.1:$sport/bench/large.git"
clones "$ssh_url" "$tmp/ssh.quiet"
# The passphrase program answers only once its ssh is gone.
printf '#!/bin/sh\nwhile kill -0 $PPID 2>/dev/null; do sleep 1; done\n' >"$tmp/askpass"
chmod 755 "$tmp/askpass"
touch "$tmp/stalling"
stallers=()
for n in 1 2 3 4; do
  for i in $(seq "$stall"); do
    (
      while [ -e "$tmp/stalling" ]; do
        SSH_ASKPASS=$tmp/askpass SSH_ASKPASS_REQUIRE=force ssh -F /dev/null -i "$tmp/locked" \
          -o IdentitiesOnly=yes -o IdentityAgent=none -o StrictHostKeyChecking=no \
          -o UserKnownHostsFile=/dev/null -o LogLevel=QUIET -o ConnectTimeout=600 \
          -o BindAddress="127.0.1$n.$i" -p "$sport" -N git@127.0.0.1 </dev/null >/dev/null 2>&1 &
        echo $! >"$tmp/staller.$n.$i"
        wait $! || true
      done
    ) &
    stallers+=($!)
  done
done
sleep 8  # The stalling connections take their places and outlive the server's stall wait.
clones "$ssh_url" "$tmp/ssh.with"
rm -f "$tmp/stalling"
for p in "${stallers[@]}"; do kill "$p" 2>/dev/null || true; done
for f in "$tmp"/staller.*; do kill "$(cat "$f")" 2>/dev/null || true; done
report ssh

# ---- HTTP: one user's slow request bodies from four networks.
http_url="http://127.0.0.1:$hport/bench/large.git"
clones "$http_url" "$tmp/http.quiet"
want=$(printf '0032want %s\n' "$tip")
for _ in $(seq 4000); do printf '%s' "$want"; done >"$tmp/fetch.body"
zero=0000000000000000000000000000000000000000
for k in $(seq 2000); do
  line="$zero $tip refs/heads/slow$k"
  printf '%04x%s\n' $((${#line} + 5)) "$line"
done >"$tmp/push.body"
touch "$tmp/dripping"
drip() {
  local from=$1 path=$2 type=$3 body=$4
  while [ -e "$tmp/dripping" ]; do
    curl -s -o /dev/null --interface "$from" --limit-rate 2k -u "bench:$token" \
      -H "Content-Type: application/x-$type-request" --data-binary "@$body" \
      "http://127.0.0.1:$hport/bench/large.git/$path" || true
  done
}
for n in 1 2 3 4; do
  for i in $(seq "$fetches"); do
    drip "127.0.2$n.$i" git-upload-pack git-upload-pack "$tmp/fetch.body" &
    pids+=($!)
  done
  for i in $(seq "$pushes"); do
    drip "127.0.2$n.$((100 + i))" git-receive-pack git-receive-pack "$tmp/push.body" &
    pids+=($!)
  done
done
sleep 8  # The slow bodies take their backends and outlive the server's stall wait.
clones "$http_url" "$tmp/http.with"
rm -f "$tmp/dripping"
report http
