#!/usr/bin/env bash
# Builds one fuzz target with clang in its own build folder and runs it for a bounded time
# from its seed corpus; any crash, leak, sanitizer report or time-out fails.
#   fuzz/run.sh <target> <seconds> <build folder>
set -euo pipefail
target=$1
seconds=$2
build=$3
root=$(cd "$(dirname "$0")/.." && pwd)
name=${target%_fuzz}
clang=$(command -v clang++-14 || command -v clang++ || true)
if [ -z "$clang" ]; then
  echo "fuzz: clang++ is missing (scripts/setup installs it)" >&2
  exit 1
fi
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
cmake -S "$root" -B "$build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="${clang%++*}${clang##*clang++}" -DCMAKE_CXX_COMPILER="$clang" \
  -DWENDRIX_TESTS=OFF -DWENDRIX_FUZZ=ON >/dev/null
cmake --build "$build" -j "${WENDRIX_JOBS:-2}" --target "$target"

# New inputs go to a scratch corpus; the seeds in the repository are only read.
work=$(mktemp -d "${TMPDIR:-/tmp}/wendrix-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$build/artifacts"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=65536 -print_final_stats=1 -artifact_prefix="$build/artifacts/" \
  "$work/corpus" "$root/fuzz/corpus/$name"
