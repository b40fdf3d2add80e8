#!/usr/bin/env bash
# Builds the fuzz targets with clang (tests/fuzz/project), or runs one of them for a bounded
# time from its seed corpus; ctest calls both (tests/fuzz/CMakeLists.txt).
#   run.sh build <folder>
#   run.sh run <folder> <target> <seed folder>
# WENDRIX_FUZZ_SECONDS: time per target (default 30). New inputs go to a scratch folder; an
# input that crashes, leaks or takes longer than 10 s is kept in <folder>/artifacts.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cmd=${1:?usage: run.sh build|run <folder> ...}
dir=${2:?usage: run.sh build|run <folder> ...}

case "$cmd" in
  build)
    command -v clang++ >/dev/null || { echo "fuzz: clang++ is not installed (scripts/setup)" >&2; exit 1; }
    rt=$(clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a)
    [ -f "$rt" ] || { echo "fuzz: libFuzzer is not installed (libclang-rt-14-dev, scripts/setup)" >&2; exit 1; }
    cmake -S "$here/project" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_BUILD_TYPE=Debug -Wno-dev >/dev/null
    cmake --build "$dir" -j 2
    ;;
  run)
    target=${3:?target}
    seeds=${4:?seed folder}
    seconds=${WENDRIX_FUZZ_SECONDS:-30}
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    mkdir -p "$dir/artifacts"
    # The seed folder is only read; what the run finds stays in the scratch folder.
    "$dir/$target" -max_total_time="$seconds" -max_len=204800 -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$dir/artifacts/$target-" "$work" "$seeds"
    ;;
  *)
    echo "usage: run.sh build|run <folder> ..." >&2
    exit 2
    ;;
esac
