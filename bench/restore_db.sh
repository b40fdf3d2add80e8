#!/usr/bin/env bash
# The judgement of a restore archive's database (rewritten to the product's schema, every name,
# path and ref checked) for a database of ROWS pipeline rows beside one of 1,000 rows, each in a
# process of its own: the script prints how far each raised the process's peak resident size
# and the time each took. The check goes row by row, so the large one stays near the small one
# (the target: less than 2x the quiet run's growth, and tens of MiB at most). A third database
# holds one description of WIDE MiB, far past its limit: it must be refused without ever being
# held in memory (the same target).
#   RESTORE_DB   the driver (default build/bench/bench/restore_db)
#   ROWS         pipeline rows of the large database (default 1000000)
#   WIDE         MiB of the wide description (default 300)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
driver=${RESTORE_DB:-$root/build/bench/bench/restore_db}
rows=${ROWS:-1000000}
wide=${WIDE:-300}
[ -x "$driver" ] || { echo "restore_db: $driver not built (scripts/dev bench)" >&2; exit 1; }

bench=restore_db
. "$root/bench/lib.sh"
bench_start

# "<growth KiB> <seconds> <taken|refused>" of one run: make (or make-wide) and its argument.
run() {
  rm -rf "$tmp/run" && mkdir -p "$tmp/run"
  "$driver" "$1" "$tmp/run" "$2"
  "$driver" judge "$tmp/run" 2>/dev/null | awk '{printf "%d %s %s\n", $2 - $1, $3, $4}'
}
read -r quiet_kib quiet_s quiet_was < <(run make 1000)
read -r large_kib large_s large_was < <(run make "$rows")
read -r wide_kib wide_s wide_was < <(run make-wide "$wide")
[ "$quiet_was $large_was $wide_was" = "taken taken refused" ] ||
  { echo "restore_db: judged $quiet_was, $large_was, $wide_was; want taken, taken, refused" >&2; exit 1; }
awk -v q="$quiet_kib" -v qs="$quiet_s" -v l="$large_kib" -v ls="$large_s" -v n="$rows" 'BEGIN {
  printf "restore_db  1000 rows: +%.1f MiB in %.2f s; %d rows: +%.1f MiB in %.2f s; growth ratio %.2f\n",
    q / 1024, qs, n, l / 1024, ls, (q > 0) ? l / q : 0
}'
awk -v q="$quiet_kib" -v w="$wide_kib" -v ws="$wide_s" -v m="$wide" 'BEGIN {
  printf "restore_db  a %d MiB description: refused, +%.1f MiB in %.2f s; growth ratio %.2f\n",
    m, w / 1024, ws, (q > 0) ? w / q : 0
}'
