#!/usr/bin/env bash
# SSH clone time of a client beside others who press on the SSH listener's places, as a ratio to
# clones on a quiet server (the target is under 2, with no clone refused). The ratio is of the
# mean time, so one clone that waits long shows. The pressing clients run at the lowest CPU
# priority: on one machine their own work (ssh, git's checkout) would otherwise take the CPU the
# measured clone needs, which clients on other machines do not. Four cases against wendrix
# serve on 127.0.0.1, each comparing RUNS clones without and with the pressure:
#   burst    the user "other" clones beside BURST parallel clones of the user "bench" from the
#            same address (each started again as it ends); the burst's own failures are counted
#   idle     "other" clones beside IDLE signed-in connections of "bench" that run nothing (ssh
#            -N; more than the listener serves at once)
#   trickle  clones beside 4 networks (127.0.31-34.x) of STALL connections each that trickle
#            their version line a byte at a time and never end it
#   ignore   clones beside 4 networks (127.0.41-44.x) of STALL scripted clients each that finish
#            the key exchange and then send only IGNORE messages, never signing in
#   none     clones beside 4 networks (127.0.51-54.x) of STALL scripted clients each that finish
#            the key exchange and then ask to sign in without a key ("none") every second, which
#            the server answers each time, never signing in
#   WENDRIX_BIN    the wendrix program (default build/bench/src/cmd/wendrix)
#   CLONE_FIXTURE  the fixture program (default: beside WENDRIX_BIN's build, bench/clone_fixture)
#   SSH_PRESSURE   the pressing client (default: beside WENDRIX_BIN's build, bench/ssh_pressure)
#   RUNS           clones per case (default 10)
#   BURST          parallel clones of the burst (default 200)
#   IDLE           idle connections (default 270)
#   STALL          pressing connections per network (default 16)
#   CASES          the cases to run (default "burst idle trickle ignore none")
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
wendrix=${WENDRIX_BIN:-$root/build/bench/src/cmd/wendrix}
fixture=${CLONE_FIXTURE:-$(dirname "$wendrix")/../../bench/clone_fixture}
pressure=${SSH_PRESSURE:-$(dirname "$wendrix")/../../bench/ssh_pressure}
runs=${RUNS:-10}
burst=${BURST:-200}
idle=${IDLE:-270}
stall=${STALL:-16}
cases=" ${CASES:-burst idle trickle ignore none} "

for tool in git ssh ssh-keygen; do
  command -v "$tool" >/dev/null || { echo "ssh_shares: $tool is not installed (scripts/setup)" >&2; exit 1; }
done
for program in "$wendrix" "$fixture" "$pressure"; do
  [ -x "$program" ] || { echo "ssh_shares: $program not built (scripts/dev bench)" >&2; exit 1; }
done

bench=ssh_shares
. "$root/bench/lib.sh"
bench_start
trap '' PIPE

bench_git_env
mkdir -p "$HOME"

# The user "bench" with its public repository "large" (a few hundred small files) and its key;
# the user "other" with a key of its own.
ssh-keygen -q -t ed25519 -N "" -C bench -f "$tmp/client"
ssh-keygen -q -t ed25519 -N "" -C other -f "$tmp/other"
bare=$("$fixture" "$tmp/state" "$tmp/storage" "$wendrix" "$tmp/client.pub" "$tmp/other.pub")
git init -q --initial-branch main "$tmp/work"
for n in $(seq 300); do head -c 2000 /dev/urandom | base64 >"$tmp/work/file$n.txt"; done
git -C "$tmp/work" add -A
git -C "$tmp/work" commit -q -m files
WENDRIX_ROLE=maintainer git -C "$tmp/work" push -q "$bare" main

hport=$(free_port 23480)
sport=$(free_port 23622)
# Idle connections are closed after ten minutes, not while the idle case measures.
{
  dev_config "$hport"
  ssh_config "$sport"
  echo "  idle_timeout_seconds: 600"
} >"$tmp/config.yml"
"$wendrix" serve --config "$tmp/config.yml" >"$tmp/wendrix.log" 2>&1 &
pids+=($!)
wait_port "$sport"

url="ssh://git@127.0.0.1:$sport/bench/large.git"
ssh_opts="-F /dev/null -o IdentitiesOnly=yes -o IdentityAgent=none -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o ConnectTimeout=600 -p $sport"

# RUNS clones with the given key; each time on a line of the file, failures counted in
# $tmp/failed.
clones() {
  local key=$1 out=$2 i t0 t1
  : >"$out"
  for i in $(seq "$runs"); do
    rm -rf "$tmp/clone"
    t0=$(now)
    if GIT_SSH_COMMAND="ssh $ssh_opts -i $tmp/$key" git clone -q "$url" "$tmp/clone" 2>>"$tmp/clone.err"; then
      t1=$(now)
      awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.4f\n", b - a}' >>"$out"
    else
      echo 1 >>"$tmp/failed"
    fi
  done
}
report() {
  local name=$1 extra=${2:-} quiet with failed
  quiet=$(mean <"$tmp/$name.quiet")
  with=$(mean <"$tmp/$name.with")
  failed=0
  [ ! -f "$tmp/failed" ] || failed=$(wc -l <"$tmp/failed")
  printf 'ssh_shares %s: mean %.3f s quiet, %.3f s beside the pressure (slowest %.3f s): ratio %s (target < 2), refused or failed %d of %d%s\n' \
    "$name" "$quiet" "$with" "$(slowest <"$tmp/$name.with")" "$(ratio "$quiet" "$with")" "$failed" "$((2 * runs))" "$extra"
  [ "$failed" -eq 0 ] || tail -n 3 "$tmp/clone.err" | sed 's/^/  /' >&2
  rm -f "$tmp/failed" "$tmp/clone.err"
}
# Ends the pressure: the loops listed in $tmp/pressing finish their round, the processes listed
# in $tmp/pressing.kill are stopped.
release() {
  rm -f "$tmp/pressing.on"
  local p
  for p in $(cat "$tmp/pressing.kill"); do kill "$p" 2>/dev/null || true; done
  for p in $(cat "$tmp/pressing" "$tmp/pressing.kill"); do wait "$p" 2>/dev/null || true; done
  : >"$tmp/pressing"
  : >"$tmp/pressing.kill"
}
: >"$tmp/pressing"
: >"$tmp/pressing.kill"

# ---- One user's burst of parallel clones, another user's clone beside it.
if [[ $cases == *" burst "* ]]; then
clones other "$tmp/burst.quiet"
touch "$tmp/pressing.on"
mkdir -p "$tmp/burst"
: >"$tmp/burst.failed"
for i in $(seq "$burst"); do
  (
    while [ -e "$tmp/pressing.on" ]; do
      rm -rf "$tmp/burst/$i"
      GIT_SSH_COMMAND="ssh $ssh_opts -i $tmp/client" nice -n 19 git clone -q "$url" "$tmp/burst/$i" 2>/dev/null ||
        { [ ! -e "$tmp/pressing.on" ] || echo "$i" >>"$tmp/burst.failed"; }
    done
  ) &
  echo $! >>"$tmp/pressing"
done
sleep 10  # The burst signs in: the user's bound of it is served, the rest waits.
clones other "$tmp/burst.with"
release
report burst ", the burst's own clones failed $(wc -l <"$tmp/burst.failed") times"
fi

# ---- One user's idle connections, another user's clone beside them.
if [[ $cases == *" idle "* ]]; then
clones other "$tmp/idle.quiet"
for i in $(seq "$idle"); do
  nice -n 19 ssh $ssh_opts -i "$tmp/client" -N git@127.0.0.1 </dev/null >/dev/null 2>&1 &
  echo $! >>"$tmp/pressing.kill"
done
sleep 5  # They sign in: the user's bound of them are served, the others wait.
clones other "$tmp/idle.with"
gone=0
for p in $(cat "$tmp/pressing.kill"); do
  state=$(awk '{print $3}' "/proc/$p/stat" 2>/dev/null || echo gone)
  [ "$state" != Z ] && [ "$state" != gone ] || gone=$((gone + 1))
done
release
report idle ", idle connections refused or closed $gone of $idle"
fi

# ---- Handshakes that make no progress from four networks.
for mode in trickle ignore none; do
  [[ $cases == *" $mode "* ]] || continue
  clones client "$tmp/$mode.quiet"
  case $mode in trickle) net=3 ;; ignore) net=4 ;; none) net=5 ;; esac
  addresses=()
  for n in 1 2 3 4; do
    for i in $(seq "$stall"); do addresses+=("127.0.$net$n.$i"); done
  done
  nice -n 19 "$pressure" "$mode" "$sport" "${addresses[@]}" 2>/dev/null &
  echo $! >>"$tmp/pressing.kill"
  sleep 12  # They take their places and outlive the server's stall wait and sign-in share.
  clones client "$tmp/$mode.with"
  release
  report "$mode"
done
