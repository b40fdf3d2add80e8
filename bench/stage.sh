#!/usr/bin/env bash
# Staging a restore archive beside "tar xzf", in one run, on the same archive: about 1 GiB of
# compressed input shaped like a data disk (large pack files that do not compress, and many
# small files), unpacked by our staging (gzip inflated by zlib, tar read by libarchive, every
# file created and flushed by us) and by tar with gzip. The runs alternate; the script prints
# the median of each and the time ratio (ours / tar; the target is at most 1.5).
#   WENDRIX_BIN    the wendrix program (default build/bench/src/cmd/wendrix); the driver is
#                  taken from the same build
#   BACKUP_STAGE   the driver (default: beside WENDRIX_BIN's build, bench/backup_stage)
#   RUNS           runs per program (default 3)
#   SIZE_MIB       the size of the large files together (default 1000)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
wendrix=${WENDRIX_BIN:-$root/build/bench/src/cmd/wendrix}
driver=${BACKUP_STAGE:-$(dirname "$wendrix")/../../bench/backup_stage}
runs=${RUNS:-3}
size_mib=${SIZE_MIB:-1000}
[ -x "$driver" ] || { echo "stage: $driver not built (scripts/dev bench)" >&2; exit 1; }

bench=stage
. "$root/bench/lib.sh"
bench_start

# The archive: a database and key, four packs, and 20,000 small objects in 100 folders.
src="$tmp/src"
mkdir -p "$src/state" "$src/data/repos/ann/garden.git/objects/pack"
head -c $((4 << 20)) /dev/urandom >"$src/state/wendrix.db"
head -c 32 /dev/urandom >"$src/state/secret.key"
for i in 1 2 3 4; do
  head -c $((size_mib / 4 << 20)) /dev/urandom >"$src/data/repos/ann/garden.git/objects/pack/p$i.pack"
done
for d in $(seq 100); do
  dir="$src/data/repos/ann/garden.git/objects/$(printf '%02x' "$d")"
  mkdir -p "$dir"
  for f in $(seq 200); do echo "object $d $f" >"$dir/o$f"; done
done
tar -C "$src" -czf "$tmp/archive.tar.gz" state data
rm -rf "$src"

# Milliseconds one run takes, from an empty target to files on disk.
run_ms() {
  rm -rf "$tmp/out" && mkdir -p "$tmp/out/state" "$tmp/out/data"
  sync
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

: >"$tmp/ours" && : >"$tmp/tar"
for _ in $(seq "$runs"); do
  run_ms "$driver" "$tmp/archive.tar.gz" "$tmp/out/state" "$tmp/out/data" >>"$tmp/ours"
  # tar's files count as unpacked once they are on disk too, as ours are before READY.
  run_ms sh -c "tar -C '$tmp/out/data' -xzf '$tmp/archive.tar.gz' && sync -f '$tmp/out/data'" >>"$tmp/tar"
done
bytes=$(stat -c %s "$tmp/archive.tar.gz")
awk -v b="$bytes" -v o="$(median <"$tmp/ours")" -v t="$(median <"$tmp/tar")" 'BEGIN {
  printf "stage   %d MiB archive: staging %d ms, tar xzf %d ms, ratio %.2f (target <= 1.5)\n",
    b / 1048576, o, t, o / t
}'
