#!/usr/bin/env bash
# One file of about 1 GiB through the backup protocol's file endpoint of wendrix serve, beside
# lighttpd serving the same file from the same disk, in the same run: each is fetched with curl
# over 127.0.0.1 into /dev/null, alternately; the script prints the median rate of each and the
# ratio (ours / lighttpd; the target is at least 0.8).
#   WENDRIX_BIN   the wendrix program (default build/bench/src/cmd/wendrix)
#   RUNS          fetches per server (default 3)
#   SIZE_MIB      the file's size (default 1024)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
wendrix=${WENDRIX_BIN:-$root/build/bench/src/cmd/wendrix}
runs=${RUNS:-3}
size_mib=${SIZE_MIB:-1024}
for tool in curl lighttpd sha256sum; do
  command -v "$tool" >/dev/null || { echo "backup_file: $tool is not installed (scripts/setup)" >&2; exit 1; }
done
[ -x "$wendrix" ] || { echo "backup_file: $wendrix not built (scripts/dev bench)" >&2; exit 1; }

bench=backup_file
. "$root/bench/lib.sh"
bench_start

# An installation with one connection whose key this script made, as the administration page
# would: only the key's digest and its signing secret are stored.
mkdir -p "$tmp/state" "$tmp/storage/releases/1"
head -c 32 /dev/urandom >"$tmp/state/secret.key"
head -c $((size_mib << 20)) /dev/urandom >"$tmp/storage/releases/1/big.bin"
key="wxbk_$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')"
hash=$(printf '%s' "$key" | sha256sum | cut -d' ' -f1)
secret=$(printf 'wendrix-backup-sign1%s' "$key" | sha256sum | cut -d' ' -f1)
cat >"$tmp/state/backup.json" <<JSON
{"servers": [{"id": "0123456789ab", "name": "bench", "key_hash": "$hash", "sign_secret": "$secret",
  "key_hint": "${key:0:11}", "created_at": "2026-01-01T00:00:00Z", "created_by": "bench",
  "connected_at": "0001-01-01T00:00:00Z", "last_seen": "0001-01-01T00:00:00Z"}]}
JSON
port=$(free_port 21080)
dev_config "$port" >"$tmp/config.yml"
"$wendrix" serve --config "$tmp/config.yml" >"$tmp/wendrix.log" 2>&1 &
pids+=($!)
wait_port "$port"

lport=$(free_port $((port + 1)))
cat >"$tmp/lighttpd.conf" <<CONF
server.document-root = "$tmp/storage"
server.bind = "127.0.0.1"
server.port = $lport
server.errorlog = "$tmp/lighttpd.log"
CONF
lighttpd -D -f "$tmp/lighttpd.conf" &
pids+=($!)
wait_port "$lport"

ours="http://127.0.0.1:$port/api/v1/backup/file?path=data/releases/1/big.bin"
theirs="http://127.0.0.1:$lport/releases/1/big.bin"
# Bytes per second of one fetch; a fetch that is not 200 or not whole stops the run.
rate() {
  local out
  out=$(curl -sS -o /dev/null -w '%{http_code} %{size_download} %{speed_download}' "$@")
  set -- $out
  [ "$1" = 200 ] && [ "$2" = $((size_mib << 20)) ] || { echo "backup_file: fetch gave $out" >&2; exit 1; }
  echo "$3"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

: >"$tmp/ours" && : >"$tmp/theirs"
for _ in $(seq "$runs"); do
  rate -H "Authorization: Bearer $key" "$ours" >>"$tmp/ours"
  rate "$theirs" >>"$tmp/theirs"
done
awk -v o="$(median <"$tmp/ours")" -v t="$(median <"$tmp/theirs")" -v s="$size_mib" 'BEGIN {
  printf "backup_file %d MiB: file endpoint %.0f MiB/s, lighttpd %.0f MiB/s, ratio %.2f (target >= 0.8)\n",
    s, o / 1048576, t / 1048576, o / t
}'
