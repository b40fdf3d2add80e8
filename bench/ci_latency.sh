#!/usr/bin/env bash
# The time from a push to its job's container starting and to its pipeline's success, with
# wendrix serve (CI on, the machine's docker engine) on 127.0.0.1: RUNS pushes over HTTP, one at
# a time, each of a commit whose pipeline is one job that runs "true" in a busybox image; beside
# the time from a bare "docker run" of the same image and command to its container starting.
# Container starts are read from the engine's event stream (nanoseconds), the pipeline's success
# from the store, polled every 10 ms. Prints the medians and the push's excess over the bare
# run (the target is at most 0.5 s).
#   WENDRIX_BIN    the wendrix program (default build/bench/src/cmd/wendrix)
#   MERGE_FIXTURE  the fixture program (default: beside WENDRIX_BIN's build, bench/merge_fixture)
#   RUNS           pushes and bare runs (default 15)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
wendrix=${WENDRIX_BIN:-$root/build/bench/src/cmd/wendrix}
fixture=${MERGE_FIXTURE:-$(dirname "$wendrix")/../../bench/merge_fixture}
runs=${RUNS:-15}
image=wendrix-bench/busybox:1

for tool in git docker sqlite3; do
  command -v "$tool" >/dev/null || { echo "ci_latency: $tool is not installed (scripts/setup)" >&2; exit 1; }
done
docker info --format '{{.ServerVersion}}' >/dev/null 2>&1 ||
  { echo "ci_latency: the docker engine does not answer (platform notes, section 9)" >&2; exit 1; }
[ -x "$wendrix" ] || { echo "ci_latency: $wendrix not built (scripts/dev bench)" >&2; exit 1; }
[ -x "$fixture" ] || { echo "ci_latency: $fixture not built (scripts/dev bench)" >&2; exit 1; }

bench=ci_latency
. "$root/bench/lib.sh"
bench_start

# No registry is reachable: the image is busybox alone, imported from a folder.
if ! docker image inspect "$image" >/dev/null 2>&1; then
  [ -x /bin/busybox ] || { echo "ci_latency: busybox is not installed (busybox-static)" >&2; exit 1; }
  mkdir -p "$tmp/rootfs/bin" "$tmp/rootfs/tmp"
  cp /bin/busybox "$tmp/rootfs/bin/busybox"
  for a in $(/bin/busybox --list); do [ "$a" = busybox ] || ln -s busybox "$tmp/rootfs/bin/$a"; done
  tar -C "$tmp/rootfs" -c . | docker import - "$image" >/dev/null
fi

bench_git_env
mkdir -p "$HOME"

{ read -r bare; read -r _; read -r _; read -r token; } < <("$fixture" "$tmp/state" "$tmp/storage" "$wendrix")
: "$bare"
wport=$(free_port 26080)
cat >"$tmp/config.yml" <<YAML
base_url: http://127.0.0.1:$wport
listen: 127.0.0.1:$wport
state_path: $tmp/state
storage_path: $tmp/storage
cache_path: $tmp/readcache
auth:
  mode: dev
  dev_user: bench
ci:
  enabled: true
  concurrency: 1
YAML
"$wendrix" serve --config "$tmp/config.yml" >"$tmp/wendrix.log" 2>&1 &
pids+=($!)
wait_port "$wport"

# Every container start of the image, as "<nanoseconds> <name>", read from a pipe as it comes:
# waiting for a start spawns no process, so the wait itself does not load the machine while the
# job's container starts (a bare run's start is read only after its client ended).
mkfifo "$tmp/events"
docker events --filter type=container --filter event=start --filter "image=$image" \
  --format '{{.TimeNano}} {{.Actor.Attributes.name}}' >"$tmp/events" &
pids+=($!)
exec 3<"$tmp/events"
sleep 0.5

# Microseconds, without starting a process.
now() { local t=${EPOCHREALTIME/./}; echo "$t"; }
# wait_start: waits for the next container start; sets started to its time in microseconds.
wait_start() {
  local line
  if ! read -r -t 30 line <&3; then
    echo "ci_latency: no container started (log: $tmp/wendrix.log)" >&2
    exit 1
  fi
  line=${line%% *}
  started=$((line / 1000))
}
# wait_success <pipeline count>: waits until that many pipelines succeeded; prints the time.
wait_success() {
  for _ in $(seq 3000); do
    n=$(sqlite3 -readonly "$tmp/state/wendrix.db" "SELECT count(*) FROM pipelines WHERE status = 'success'" 2>/dev/null || echo 0)
    if [ "${n:-0}" -ge "$1" ]; then now; return; fi
    sleep 0.01
  done
  echo "ci_latency: the pipeline did not succeed (log: $tmp/wendrix.log)" >&2
  exit 1
}

git init -q --initial-branch main "$tmp/work"
git -C "$tmp/work" remote add origin "http://bench:$token@127.0.0.1:$wport/bench/merge.git"
cat >"$tmp/work/wend-ci-cd.yml" <<YAML
job:
  image: $image
  script:
    - "true"
YAML

# Pushes and bare runs take turns, so both see the machine as it is at that moment; each starts
# after a pause in which what the one before left running (the pipeline's end) has settled.
push_start=()
push_done=()
push_only=()
bare_start=()
for i in $(seq "$runs"); do
  printf 'run %s\n' "$i" >"$tmp/work/run.txt"
  git -C "$tmp/work" add -A
  git -C "$tmp/work" commit -q -m "run $i"
  sleep 1
  t0=${EPOCHREALTIME/./}
  git -C "$tmp/work" push -q origin main
  tp=${EPOCHREALTIME/./}
  wait_start
  t1=$started
  t2=$(wait_success "$i")
  push_start+=($((t1 - t0)))
  push_only+=($((tp - t0)))
  push_done+=($((t2 - t1)))

  sleep 1
  t0=${EPOCHREALTIME/./}
  docker run --rm "$image" true
  wait_start
  bare_start+=($((started - t0)))
done

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
ps=$(printf '%s\n' "${push_start[@]}" | median)
pd=$(printf '%s\n' "${push_done[@]}" | median)
po=$(printf '%s\n' "${push_only[@]}" | median)
bs=$(printf '%s\n' "${bare_start[@]}" | median)
printf 'ci_latency: medians of %s runs on 127.0.0.1 and the local docker engine (machine load %s)\n' \
  "$runs" "$(cut -d' ' -f1-3 /proc/loadavg)"
awk -v ps="$ps" -v pd="$pd" -v bs="$bs" -v po="$po" 'BEGIN {
  printf "  push to container start       %7.3f s\n", ps / 1e6
  printf "    of which the push itself    %7.3f s\n", po / 1e6
  printf "  container start to success    %7.3f s\n", pd / 1e6
  printf "  bare docker run to start      %7.3f s\n", bs / 1e6
  printf "  push over bare docker run     %7.3f s (target at most 0.5 s)\n", (ps - bs) / 1e6
}'
