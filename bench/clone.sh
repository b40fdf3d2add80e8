#!/usr/bin/env bash
# Clone time of one large repository (made on the fly from data that does not compress)
# through wendrix serve and through plain git http-backend behind lighttpd's mod_cgi, both on
# 127.0.0.1 and serving the very same bare repository. The runs alternate; the script prints
# each time, the two medians and their ratio (wendrix / lighttpd; the target is at most 1.05).
# It measures twice: with the client's default protocol, where lighttpd hands git the client's
# Git-Protocol header and so speaks protocol version 2 while wendrix (which passes no such
# variable to http-backend) speaks version 0; and with protocol version 0 on both, which
# compares the bridges alone.
#   WENDRIX_BIN    the wendrix program (default build/bench/src/cmd/wendrix)
#   CLONE_FIXTURE  the fixture program (default: beside WENDRIX_BIN's build, bench/clone_fixture)
#   SIZE_MB        repository size in MiB (default 100)
#   RUNS           clones per server (default 5)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
wendrix=${WENDRIX_BIN:-$root/build/bench/src/cmd/wendrix}
fixture=${CLONE_FIXTURE:-$(dirname "$wendrix")/../../bench/clone_fixture}
size_mb=${SIZE_MB:-100}
runs=${RUNS:-5}
backend=$(git --exec-path)/git-http-backend

for tool in git lighttpd curl; do
  command -v "$tool" >/dev/null || { echo "clone: $tool is not installed (scripts/setup)" >&2; exit 1; }
done
[ -x "$wendrix" ] || { echo "clone: $wendrix not built (scripts/dev bench)" >&2; exit 1; }
[ -x "$fixture" ] || { echo "clone: $fixture not built (scripts/dev bench)" >&2; exit 1; }
[ -x "$backend" ] || { echo "clone: $backend not found" >&2; exit 1; }

bench=clone
. "$root/bench/lib.sh"
bench_start

# git without the machine's configuration, with a fixed identity.
bench_git_env
mkdir -p "$HOME"

# The repository: files of random bytes in 10 MiB pieces and some text, stored uncompressed
# (compressing random data only costs time), pushed into the bare repository through its hook
# and packed into one pack.
bare=$("$fixture" "$tmp/state" "$tmp/storage" "$wendrix")
git init -q --initial-branch main "$tmp/work"
left=$size_mb
i=0
while [ "$left" -gt 0 ]; do
  piece=$((left < 10 ? left : 10))
  head -c "${piece}M" /dev/urandom >"$tmp/work/part$i.bin"
  left=$((left - piece))
  i=$((i + 1))
done
for n in $(seq 200); do printf 'line %s\n' "$n" >"$tmp/work/text$n.txt"; done
git -C "$tmp/work" -c core.compression=0 add -A
git -C "$tmp/work" commit -q -m "large"
WENDRIX_ROLE=maintainer git -C "$tmp/work" -c pack.compression=0 push -q "$bare" main
git -C "$bare" -c pack.compression=0 repack -adq
rm -rf "$tmp/work"
pack_kib=$(git -C "$bare" count-objects -v | awk '/^size-pack:/ {print $2}')

# wendrix serve with the fixture's state folder.
wport=$(free_port 21080)
dev_config "$wport" >"$tmp/config.yml"
"$wendrix" serve --config "$tmp/config.yml" >"$tmp/wendrix.log" 2>&1 &
pids+=($!)
wait_port "$wport"

# lighttpd running git http-backend through mod_cgi on the same repositories.
lport=$(free_port 22080)
mkdir -p "$tmp/www"
cat >"$tmp/lighttpd.conf" <<CONF
server.modules = ("mod_alias", "mod_cgi", "mod_setenv")
server.document-root = "$tmp/www"
server.bind = "127.0.0.1"
server.port = $lport
server.errorlog = "$tmp/lighttpd.log"
server.stream-request-body = 2
server.stream-response-body = 2
alias.url = ("/git" => "$backend")
\$HTTP["url"] =~ "^/git" {
  cgi.assign = ("" => "")
  setenv.set-environment = ("GIT_PROJECT_ROOT" => "$tmp/storage/repos", "GIT_HTTP_EXPORT_ALL" => "1")
}
CONF
lighttpd -D -f "$tmp/lighttpd.conf" &
pids+=($!)
wait_port "$lport"

ours="http://127.0.0.1:$wport/bench/large.git"
peer="http://127.0.0.1:$lport/git/bench/large.git"
curl -fsS -o /dev/null "$ours/info/refs?service=git-upload-pack"
curl -fsS -o /dev/null "$peer/info/refs?service=git-upload-pack"

clone_time() {  # clone_time <url> [git option...]: seconds for a bare clone, checked
  local url=$1 dest=$tmp/clone start end
  shift
  rm -rf "$dest"
  start=$(date +%s.%N)
  git "$@" clone -q --bare "$url" "$dest"
  end=$(date +%s.%N)
  [ "$(git -C "$dest" rev-parse main)" = "$(git -C "$bare" rev-parse main)" ] ||
    { echo "clone: $1 gave another history" >&2; exit 1; }
  rm -rf "$dest"
  awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f\n", b - a}'
}
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

measure() {  # measure <title> [git option...]: alternating runs, then the medians and ratio
  local title=$1 w_times=() l_times=() w_med l_med
  shift
  # One warm-up each, then alternating runs so both see the same page cache and machine load.
  clone_time "$ours" "$@" >/dev/null
  clone_time "$peer" "$@" >/dev/null
  for _ in $(seq "$runs"); do
    w_times+=("$(clone_time "$ours" "$@")")
    l_times+=("$(clone_time "$peer" "$@")")
  done
  w_med=$(printf '%s\n' "${w_times[@]}" | median)
  l_med=$(printf '%s\n' "${l_times[@]}" | median)
  printf '  %s\n' "$title"
  printf '    %-34s %s s (median %s s)\n' "wendrix serve" "${w_times[*]}" "$w_med"
  printf '    %-34s %s s (median %s s)\n' "git http-backend behind lighttpd" "${l_times[*]}" "$l_med"
  awk -v w="$w_med" -v l="$l_med" 'BEGIN {printf "    ratio of medians (wendrix / lighttpd): %.3f (target at most 1.05)\n", w / l}'
}

printf 'clone: git clone --bare of a %s KiB pack on 127.0.0.1, %s runs each\n' "$pack_kib" "$runs"
measure "the client's default protocol (version 2 through lighttpd, version 0 through wendrix)"
measure "protocol version 0 on both (the bridges alone)" -c protocol.version=0
