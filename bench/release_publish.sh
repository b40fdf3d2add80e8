#!/usr/bin/env bash
# One release asset of SIZE_MIB (default 1024) published by a job (copied into release storage,
# flushed, the row stored, the tag made) beside cp of the same file, in one run; prints both
# median times and the ratio (publish / cp; the target is at most 1.3).
#   WENDRIX_BIN      the wendrix program; its build holds bench/release_publish
#   RELEASE_DRIVER   the driver (default: beside WENDRIX_BIN's build, bench/release_publish)
#   RUNS             publications and copies each, alternately; medians are compared (default 3)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
wendrix=${WENDRIX_BIN:-$root/build/bench/src/cmd/wendrix}
driver=${RELEASE_DRIVER:-$(dirname "$wendrix")/../../bench/release_publish}
size_mib=${SIZE_MIB:-1024}
runs=${RUNS:-3}
[ -x "$driver" ] || { echo "release_publish: $driver not built (scripts/dev bench)" >&2; exit 1; }

bench=release_publish
. "$root/bench/lib.sh"
bench_start
"$driver" "$tmp" "$size_mib" "$runs"
