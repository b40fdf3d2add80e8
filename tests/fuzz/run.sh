#!/usr/bin/env bash
# Runs one fuzz target (built by the build from tests/fuzz/project) for a bounded time from its
# seed corpus; ctest calls it (tests/fuzz/CMakeLists.txt).
#   run.sh <folder> <target> <seed folder>
# WENDRIX_FUZZ_SECONDS: time per target (default 30). New inputs go to a scratch folder; an
# input that crashes, leaks or takes longer than 10 s is kept in <folder>/artifacts.
set -euo pipefail
usage="usage: run.sh <folder> <target> <seed folder>"
dir=${1:?$usage}
target=${2:?$usage}
seeds=${3:?$usage}
seconds=${WENDRIX_FUZZ_SECONDS:-30}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$dir/artifacts"
# The seed folder is only read; what the run finds stays in the scratch folder.
"$dir/$target" -max_total_time="$seconds" -max_len=204800 -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$dir/artifacts/$target-" "$work" "$seeds"
