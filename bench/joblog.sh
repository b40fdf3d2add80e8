#!/usr/bin/env bash
# Job-log throughput: a job whose script prints LINES lines, run once as a job of the built-in
# runner (log stamped, batched and stored) and once with plain "docker run ... > file" of the
# same script in the same image, on the machine's docker engine; prints both times, the lines
# stored per second and their ratio (job / docker run; the target is at most 1.5).
#   WENDRIX_BIN     the wendrix program; its build holds bench/joblog_driver
#   JOBLOG_DRIVER   the driver (default: beside WENDRIX_BIN's build, bench/joblog_driver)
#   LINES           lines printed (default 20000)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
wendrix=${WENDRIX_BIN:-$root/build/bench/src/cmd/wendrix}
driver=${JOBLOG_DRIVER:-$(dirname "$wendrix")/../../bench/joblog_driver}
lines=${LINES:-20000}
image=wendrix-bench/busybox:1

command -v docker >/dev/null || { echo "joblog: docker is not installed" >&2; exit 1; }
docker info --format '{{.ServerVersion}}' >/dev/null 2>&1 ||
  { echo "joblog: the docker engine does not answer (platform notes, section 9)" >&2; exit 1; }
[ -x "$driver" ] || { echo "joblog: $driver not built (scripts/dev bench)" >&2; exit 1; }

bench=joblog
. "$root/bench/lib.sh"
bench_start

# No registry is reachable: the image is busybox alone, imported from a folder.
if ! docker image inspect "$image" >/dev/null 2>&1; then
  [ -x /bin/busybox ] || { echo "joblog: busybox is not installed (busybox-static)" >&2; exit 1; }
  mkdir -p "$tmp/rootfs/bin" "$tmp/rootfs/tmp"
  cp /bin/busybox "$tmp/rootfs/bin/busybox"
  for a in $(/bin/busybox --list); do [ "$a" = busybox ] || ln -s busybox "$tmp/rootfs/bin/$a"; done
  tar -C "$tmp/rootfs" -c . | docker import - "$image" >/dev/null
fi

export HOME=$tmp/home GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
mkdir -p "$HOME" "$tmp/run"
"$driver" "$tmp/run" "$image" "$lines"
