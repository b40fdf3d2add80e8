#!/usr/bin/env bash
# Page times of every page family that cgit also has (a folder listing, a file, a commit with
# its diff, the commit log and the branches and tags) on a small repository (210 files) and a
# large one (4,000 files), both with 20 commits of history, served by wendrix serve with its
# read cache and by cgit with its cache behind lighttpd's mod_cgi, on 127.0.0.1 and over the
# very same bare repository. After one warm-up request per page and server (so both caches hold
# the answers), single requests alternate between the servers for the medians; then wrk loads
# each page at 16 connections for the requests per second. The script prints one table row per
# repository and page: both medians and their ratio (wendrix / cgit; the target is at most 1.0),
# both rates and their ratio (wendrix / cgit; the target is at least 1.0), and wendrix's resident
# size right after each repository's load and once more after a quiet spell.
#   WENDRIX_BIN    the wendrix program (default build/bench/src/cmd/wendrix)
#   CLONE_FIXTURE  the fixture program (default: beside WENDRIX_BIN's build, bench/clone_fixture)
#   RUNS           single requests per page and server (default 50)
#   DURATION       seconds of wrk load per page and server (default 3)
#   CONNECTIONS    wrk connections (default 16)
#   REPOS          which repositories: "small large" (default), "small" or "large"
#   QUIET          seconds after the load before the resident size is read again (default 20)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
wendrix=${WENDRIX_BIN:-$root/build/bench/src/cmd/wendrix}
fixture=${CLONE_FIXTURE:-$(dirname "$wendrix")/../../bench/clone_fixture}
runs=${RUNS:-50}
duration=${DURATION:-3}
connections=${CONNECTIONS:-16}
repos=${REPOS:-small large}
quiet=${QUIET:-20}
cgit=/usr/lib/cgit/cgit.cgi

for tool in git lighttpd curl wrk; do
  command -v "$tool" >/dev/null || { echo "pages: $tool is not installed (scripts/setup)" >&2; exit 1; }
done
[ -x "$cgit" ] || { echo "pages: cgit is not installed (scripts/setup)" >&2; exit 1; }
[ -x "$wendrix" ] || { echo "pages: $wendrix not built (scripts/dev bench)" >&2; exit 1; }
[ -x "$fixture" ] || { echo "pages: $fixture not built (scripts/dev bench)" >&2; exit 1; }

bench=pages
. "$root/bench/lib.sh"
bench_start

bench_git_env
mkdir -p "$HOME"

# make_repo <work folder> <folders> <files per folder>: 20 commits; the first adds every file
# (20 lines each), each later one changes a line in ten of them.
make_repo() {
  local work=$1 dirs=$2 files=$3
  git init -q --initial-branch main "$work"
  for d in $(seq "$dirs"); do mkdir -p "$work/src/dir$d"; done
  awk -v dirs="$dirs" -v files="$files" -v root="$work/src" 'BEGIN {
    for (d = 1; d <= dirs; d++) for (f = 1; f <= files; f++) {
      name = root "/dir" d "/text" f ".txt"
      for (l = 1; l <= 20; l++) print "line " l " of file " f " in folder " d > name
      close(name)
    }
  }'
  printf '# Bench\n\nA repository for page times.\n' >"$work/README.md"
  git -C "$work" add -A
  git -C "$work" commit -q -m "change 1"
  for c in $(seq 2 20); do
    for n in $(seq 10); do
      local d=$(((c * 7 + n) % dirs + 1)) f=$(((c * 3 + n) % files + 1))
      printf 'commit %s changes file %s\n' "$c" "$f" >>"$work/src/dir$d/text$f.txt"
    done
    git -C "$work" commit -q -am "change $c"
  done
  git -C "$work" tag v1.0 HEAD~10
  git -C "$work" tag v2.0
}

seconds() {  # seconds <url>: the time of one GET that must answer 200
  curl -fsS -o /dev/null -w '%{time_total}\n' "$1"
}
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
rate() {  # rate <url>: requests per second of wrk at the set connections
  wrk -t4 -c"$connections" -d"${duration}s" "$1" | awk '/^Requests\/sec:/ {print $2}'
}

printf 'pages: p50 of %s single requests and wrk at %s connections for %s s per page, on 127.0.0.1, caches warm\n' \
  "$runs" "$connections" "$duration"
printf '  %-6s %-7s %10s %10s %6s %9s %9s %6s\n' repo page "wendrix" "cgit" "ratio" "w req/s" "c req/s" "ratio"

measure() {  # measure <repo> <title> <our path> <cgit path>
  local repo=$1 title=$2 w_times=() c_times=() w_med c_med w_rate c_rate
  if ! curl -fsS -o /dev/null "$ours$3"; then
    printf '  %-6s %-7s wendrix does not serve %s; skipped\n' "$repo" "$title" "$3"
    return
  fi
  seconds "$peer$4" >/dev/null
  for _ in $(seq "$runs"); do
    w_times+=("$(seconds "$ours$3")")
    c_times+=("$(seconds "$peer$4")")
  done
  w_med=$(printf '%s\n' "${w_times[@]}" | median)
  c_med=$(printf '%s\n' "${c_times[@]}" | median)
  w_rate=$(rate "$ours$3")
  c_rate=$(rate "$peer$4")
  awk -v r="$repo" -v t="$title" -v w="$w_med" -v c="$c_med" -v wr="$w_rate" -v cr="$c_rate" \
    'BEGIN {printf "  %-6s %-7s %7.2f ms %7.2f ms %6.2f %9.0f %9.0f %6.2f\n", r, t, w * 1000, c * 1000, w / c, wr, cr, (cr > 0 ? wr / cr : 0)}'
}

for repo in $repos; do
  case $repo in
    small) dirs=21 files=10 ;;   # 210 files
    large) dirs=40 files=100 ;;  # 4,000 files
    *) echo "pages: unknown repository $repo" >&2; exit 1 ;;
  esac
  base=$tmp/$repo
  mkdir -p "$base"
  bare=$("$fixture" "$base/state" "$base/storage" "$wendrix")
  make_repo "$base/work" "$dirs" "$files"
  WENDRIX_ROLE=maintainer git -C "$base/work" push -q "$bare" main --tags
  rm -rf "$base/work"
  sha=$(git -C "$bare" rev-parse HEAD)

  wport=$(free_port 23080)
  cat >"$base/config.yml" <<YAML
base_url: http://127.0.0.1:$wport
listen: 127.0.0.1:$wport
state_path: $base/state
storage_path: $base/storage
cache_path: $base/readcache
auth:
  mode: dev
  dev_user: bench
YAML
  "$wendrix" serve --config "$base/config.yml" >"$base/wendrix.log" 2>&1 &
  wpid=$!
  pids+=("$wpid")
  wait_port "$wport"

  # cgit with its cache, through lighttpd's mod_cgi.
  lport=$(free_port 24080)
  mkdir -p "$base/www" "$base/cgit-cache"
  cat >"$base/cgitrc" <<RC
cache-root=$base/cgit-cache
cache-size=1000
virtual-root=/cgit/
repo.url=large
repo.path=$bare
RC
  cat >"$base/lighttpd.conf" <<CONF
server.modules = ("mod_alias", "mod_cgi", "mod_setenv")
server.document-root = "$base/www"
server.bind = "127.0.0.1"
server.port = $lport
server.errorlog = "$base/lighttpd.log"
alias.url = ("/cgit" => "$cgit")
\$HTTP["url"] =~ "^/cgit" {
  cgi.assign = ("" => "")
  setenv.set-environment = ("CGIT_CONFIG" => "$base/cgitrc")
}
CONF
  lighttpd -D -f "$base/lighttpd.conf" &
  lpid=$!
  pids+=("$lpid")
  wait_port "$lport"

  ours="http://127.0.0.1:$wport/bench/large"
  peer="http://127.0.0.1:$lport/cgit/large"
  measure "$repo" tree "/-/tree/src/dir3" "/tree/src/dir3"
  measure "$repo" blob "/-/blob/src/dir3/text4.txt" "/tree/src/dir3/text4.txt"
  measure "$repo" commit "/-/commit/$sha" "/commit/?id=$sha"
  measure "$repo" log "/-/commits" "/log/"
  measure "$repo" refs "/-/branches" "/refs/"
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$wpid/status")
  sleep "$quiet"
  calm=$(awk '/^VmRSS:/ {print $2}' "/proc/$wpid/status")
  printf '  %-6s wendrix resident after the load: %d MB, %s s later: %d MB\n' "$repo" $((rss / 1024)) "$quiet" $((calm / 1024))
  kill "$wpid" "$lpid" 2>/dev/null || true
  wait "$wpid" "$lpid" 2>/dev/null || true
done
