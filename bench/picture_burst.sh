#!/usr/bin/env bash
# The resident size of wendrix serve while one signed-in user uploads many logos at once that
# are small files and large pictures: 48 uploads in parallel of a 90 KB PNG of 4,800 x 4,800
# pixels (88 MB once decoded) as a group's logo through the JSON API. Prints the resident size
# at rest, the peak during the burst (the kernel's high-water mark), how many uploads were stored
# and how many were told to come back later (503), and the target (peak under 300 MB).
#   WENDRIX_BIN  the wendrix program (default build/bench/src/cmd/wendrix)
#   ZERO_PNG     the picture maker (default: beside WENDRIX_BIN's build, bench/zero_png)
#   UPLOADS      uploads at once (default 48)
#   SIDE         the picture's width and height in pixels (default 4800)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
wendrix=${WENDRIX_BIN:-$root/build/bench/src/cmd/wendrix}
maker=${ZERO_PNG:-$(dirname "$wendrix")/../../bench/zero_png}
uploads=${UPLOADS:-48}
side=${SIDE:-4800}

command -v curl >/dev/null || { echo "picture_burst: curl is not installed (scripts/setup)" >&2; exit 1; }
[ -x "$wendrix" ] || { echo "picture_burst: $wendrix not built (scripts/dev bench)" >&2; exit 1; }
[ -x "$maker" ] || { echo "picture_burst: $maker not built (scripts/dev bench)" >&2; exit 1; }

bench=picture_burst
. "$root/bench/lib.sh"
bench_start

port=$(free_port 28080)
mkdir -p "$tmp/state" "$tmp/storage"
{
  dev_config "$port"
  cat <<YAML
ssh:
  enabled: false
ci:
  enabled: false
YAML
} >"$tmp/config.yml"
"$wendrix" serve --config "$tmp/config.yml" >"$tmp/wendrix.log" 2>&1 &
wpid=$!
pids+=("$wpid")
wait_port "$port"
site="http://127.0.0.1:$port"

# Development sign-in makes the user on the first visit; its token comes from the command line.
curl -fsS -o /dev/null "$site/login"
token=$("$wendrix" token create --config "$tmp/config.yml" --user bench --name bench)
curl -fsS -o /dev/null -H "PRIVATE-TOKEN: $token" -H "Content-Type: application/json" \
  --data '{"name":"pictures"}' "$site/api/v1/groups"
"$maker" "$side" "$side" >"$tmp/large.png"


sleep 2
idle=$(rss)
printf 'picture_burst: resident size of wendrix serve, MB (machine load %s)\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '  at rest: %s MB (peak so far %s MB)\n' "$idle" "$(hwm)"
start=$(date +%s%N)
for i in $(seq "$uploads"); do
  curl -sS -o /dev/null -w '%{http_code}\n' --max-time 300 -H "PRIVATE-TOKEN: $token" \
    -F "logo=@$tmp/large.png;type=image/png" "$site/api/v1/groups/pictures/logo" >"$tmp/code$i" &
done
for j in $(jobs -p); do
  [ "$j" = "$wpid" ] && continue
  wait "$j" || true
done
end=$(date +%s%N)
peak=$(hwm)
stored=$(cat "$tmp"/code* | grep -c '^200$' || true)
later=$(cat "$tmp"/code* | grep -c '^503$' || true)
other=$((uploads - stored - later))
printf '  %s uploads at once of a %s KB PNG of %s x %s pixels: %.1f s; %s stored, %s told to come back (503), %s otherwise\n' \
  "$uploads" "$(($(stat -c %s "$tmp/large.png") / 1024))" "$side" "$side" \
  "$(awk -v a="$start" -v b="$end" 'BEGIN {print (b - a) / 1e9}')" "$stored" "$later" "$other"
printf '  peak during the burst: %s MB, after it: %s MB\n' "$peak" "$(rss)"
curl -fsS -o /dev/null "$site/healthz" || { echo "picture_burst: the server no longer answers" >&2; exit 1; }
awk -v p="$peak" 'BEGIN { printf "  target: peak under 300 MB %s (%.1f)\n", (p < 300 ? "met" : "missed"), p }'
