#!/usr/bin/env bash
# Page times of a folder listing, a file and the commit log of one large repository (made on the
# fly like clone.sh's: 100 MiB of data that does not compress, 200 text files), served by
# wendrix serve with its read cache and by cgit with its cache behind lighttpd's mod_cgi, both on
# 127.0.0.1 and over the very same bare repository. After one warm-up request per page and
# server (so both caches hold the answers), the requests alternate; the script prints each
# server's median per page and the ratio (wendrix / cgit; the target is at most 1.0).
#   WENDRIX_BIN    the wendrix program (default build/bench/src/cmd/wendrix)
#   CLONE_FIXTURE  the fixture program (default: beside WENDRIX_BIN's build, bench/clone_fixture)
#   SIZE_MB        repository size in MiB (default 100)
#   RUNS           requests per page and server (default 50)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
wendrix=${WENDRIX_BIN:-$root/build/bench/src/cmd/wendrix}
fixture=${CLONE_FIXTURE:-$(dirname "$wendrix")/../../bench/clone_fixture}
size_mb=${SIZE_MB:-100}
runs=${RUNS:-50}
cgit=/usr/lib/cgit/cgit.cgi

for tool in git lighttpd curl; do
  command -v "$tool" >/dev/null || { echo "pages: $tool is not installed (scripts/setup)" >&2; exit 1; }
done
[ -x "$cgit" ] || { echo "pages: cgit is not installed (scripts/setup)" >&2; exit 1; }
[ -x "$wendrix" ] || { echo "pages: $wendrix not built (scripts/dev bench)" >&2; exit 1; }
[ -x "$fixture" ] || { echo "pages: $fixture not built (scripts/dev bench)" >&2; exit 1; }

bench=pages
. "$root/bench/lib.sh"
bench_start

export HOME=$tmp/home GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null GIT_TERMINAL_PROMPT=0
export GIT_AUTHOR_NAME=Bench GIT_AUTHOR_EMAIL=bench@example.test
export GIT_COMMITTER_NAME=Bench GIT_COMMITTER_EMAIL=bench@example.test
mkdir -p "$HOME"

# The repository, in 20 commits so the log has a history.
bare=$("$fixture" "$tmp/state" "$tmp/storage" "$wendrix")
git init -q --initial-branch main "$tmp/work"
left=$size_mb
i=0
while [ "$left" -gt 0 ]; do
  piece=$((left < 10 ? left : 10))
  mkdir -p "$tmp/work/data"
  head -c "${piece}M" /dev/urandom >"$tmp/work/data/part$i.bin"
  left=$((left - piece))
  i=$((i + 1))
done
for c in $(seq 20); do
  for n in $(seq 10); do
    mkdir -p "$tmp/work/src/dir$n"
    for k in $(seq 10); do printf 'commit %s line %s of file %s\n' "$c" "$k" "$n" >>"$tmp/work/src/dir$n/text$k.txt"; done
  done
  git -C "$tmp/work" -c core.compression=0 add -A
  git -C "$tmp/work" commit -q -m "change $c"
done
WENDRIX_ROLE=maintainer git -C "$tmp/work" -c pack.compression=0 push -q "$bare" main
git -C "$bare" -c pack.compression=0 repack -adq
rm -rf "$tmp/work"

wport=$(free_port 23080)
cat >"$tmp/config.yml" <<YAML
base_url: http://127.0.0.1:$wport
listen: 127.0.0.1:$wport
state_path: $tmp/state
storage_path: $tmp/storage
cache_path: $tmp/readcache
auth:
  mode: dev
  dev_user: bench
YAML
"$wendrix" serve --config "$tmp/config.yml" >"$tmp/wendrix.log" 2>&1 &
pids+=($!)
wait_port "$wport"

# cgit with its cache, through lighttpd's mod_cgi.
lport=$(free_port 24080)
mkdir -p "$tmp/www" "$tmp/cgit-cache"
cat >"$tmp/cgitrc" <<RC
cache-root=$tmp/cgit-cache
cache-size=1000
virtual-root=/cgit/
repo.url=large
repo.path=$bare
RC
cat >"$tmp/lighttpd.conf" <<CONF
server.modules = ("mod_alias", "mod_cgi", "mod_setenv")
server.document-root = "$tmp/www"
server.bind = "127.0.0.1"
server.port = $lport
server.errorlog = "$tmp/lighttpd.log"
alias.url = ("/cgit" => "$cgit")
\$HTTP["url"] =~ "^/cgit" {
  cgi.assign = ("" => "")
  setenv.set-environment = ("CGIT_CONFIG" => "$tmp/cgitrc")
}
CONF
lighttpd -D -f "$tmp/lighttpd.conf" &
pids+=($!)
wait_port "$lport"

ours="http://127.0.0.1:$wport/bench/large"
peer="http://127.0.0.1:$lport/cgit/large"

seconds() {  # seconds <url>: the time of one GET that must answer 200
  curl -fsS -o /dev/null -w '%{time_total}\n' "$1"
}
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

measure() {  # measure <title> <our path> <cgit path>
  local title=$1 w_times=() c_times=() w_med c_med
  if ! curl -fsS -o /dev/null "$ours$2"; then
    printf '  %-10s wendrix does not serve %s yet; skipped\n' "$title" "$2"
    return
  fi
  seconds "$peer$3" >/dev/null
  for _ in $(seq "$runs"); do
    w_times+=("$(seconds "$ours$2")")
    c_times+=("$(seconds "$peer$3")")
  done
  w_med=$(printf '%s\n' "${w_times[@]}" | median)
  c_med=$(printf '%s\n' "${c_times[@]}" | median)
  awk -v t="$title" -v w="$w_med" -v c="$c_med" \
    'BEGIN {printf "  %-10s wendrix p50 %.2f ms, cgit p50 %.2f ms, ratio %.2f (target at most 1.0)\n", t, w * 1000, c * 1000, w / c}'
}

printf 'pages: p50 of %s requests per page on 127.0.0.1, caches warm\n' "$runs"
measure tree "/-/tree/src" "/tree/src"
measure blob "/-/blob/src/dir3/text4.txt" "/tree/src/dir3/text4.txt"
measure log "/-/commits" "/log/"
