#!/usr/bin/env bash
# What views of the pages that show a large change cost wendrix serve, on 127.0.0.1: the commit
# page, a merge request's Changes tab, the compare page and the merge request's plain-text diff
# (and, beside them, the commit's diff in the JSON API), each for two changes of the public
# repository bench/merge: one commit adding a CSV of 300,001 lines (7.5 MiB), one commit adding
# 20,000 small files, and one commit renaming 100,000 files (made with git fast-import; its merge
# request and comparison are against the branch that holds them). For each page and change the
# script starts the server afresh, opens the page once on its own (so the views that follow find
# what a first view leaves behind: parsed templates, the read cache), reads the resident size at
# rest and times a bystander's read (the repository's branch list), then opens the page VIEWS
# times at once, reads the bystander's list again while they run, and reads the peak resident
# size they reached and the most the server's git processes held together. It prints the peak
# above rest of every page (goal: under 100 MB for 6 views) and of the git processes, the size
# of one answer, the time the views took and the bystander's time during the views beside its
# quiet time. Last, for a third commit adding a text file of
# 85 MB: its commit page as above, then CLIENTS anonymous views of that page whose clients leave
# after LEAVE_SECONDS, and CLIENTS readers of the commit's plain-text diff, each reading at most
# SLOW_RATE a second, who leave after SLOW_SECONDS. For both it prints the peak of the server and
# its git processes above rest (sampled four times a second until 10 s after the last client
# went), the git processes left then, how many clients got a byte, and the median time of a
# bystander's page opened all along beside its time on the quiet server.
#   WENDRIX_BIN    the wendrix program (default build/bench/src/cmd/wendrix)
#   MERGE_FIXTURE  the fixture program (default: beside WENDRIX_BIN's build, bench/merge_fixture)
#   VIEWS          views at once (default 6)
#   CHANGES        the changes whose pages are measured (default "csv files renames big")
#   CLIENTS        clients that leave, at once (default 30)
#   LEAVE_SECONDS  how long a view's client waits before it leaves (default 2)
#   LEAVE_ROUNDS   bursts of such clients, one after the other, whose bystander times make one
#                  median (default 4; one burst of 2 s gives the bystander only a few readings)
#   SLOW_RATE      what each slow reader takes a second (default 10k)
#   SLOW_SECONDS   how long the slow readers read before they leave (default 40)
#   BIG_ONLY       1: only the figures of the 85 MB commit
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
wendrix=${WENDRIX_BIN:-$root/build/bench/src/cmd/wendrix}
fixture=${MERGE_FIXTURE:-$(dirname "$wendrix")/../../bench/merge_fixture}
views=${VIEWS:-6}
leave_clients=${CLIENTS:-30}
leave_seconds=${LEAVE_SECONDS:-2}
leave_rounds=${LEAVE_ROUNDS:-4}
slow_rate=${SLOW_RATE:-10k}
slow_seconds=${SLOW_SECONDS:-40}
changes=${CHANGES:-csv files renames big}

for tool in git curl; do
  command -v "$tool" >/dev/null || { echo "diff_pages: $tool is not installed (scripts/setup)" >&2; exit 1; }
done
[ -x "$wendrix" ] || { echo "diff_pages: $wendrix not built (scripts/dev bench)" >&2; exit 1; }
[ -x "$fixture" ] || { echo "diff_pages: $fixture not built (scripts/dev bench)" >&2; exit 1; }

bench=diff_pages
. "$root/bench/lib.sh"
bench_start
bench_git_env
mkdir -p "$HOME"

{ read -r bare; read -r session; read -r csrf; read -r token; } < <("$fixture" "$tmp/state" "$tmp/storage" "$wendrix")
work=$tmp/work
git init -q --initial-branch main "$work"
printf '# Bench\n' >"$work/README.md"
git -C "$work" add -A
git -C "$work" -c gc.auto=0 commit -q -m "start"
git -C "$work" checkout -q -b csv
awk 'BEGIN {
  print "id,name,value,amount"
  for (i = 1; i <= 300000; i++) printf "%d,item%06d,%d,%d.%02d\n", i, i, i % 997, i % 1000, i % 100
}' >"$work/data.csv"
git -C "$work" add -A
git -C "$work" -c gc.auto=0 commit -q -m "add the data"
csv_sha=$(git -C "$work" rev-parse HEAD)
git -C "$work" checkout -q main
git -C "$work" checkout -q -b files
for d in $(seq -w 0 99); do mkdir -p "$work/many/d$d"; done
awk -v dir="$work/many" 'BEGIN {
  for (i = 0; i < 20000; i++) {
    f = sprintf("%s/d%02d/file%05d.txt", dir, i % 100, i)
    printf "file %d\nsecond line of %d\n", i, i >f
    close(f)
  }
}'
git -C "$work" add -A
git -C "$work" -c gc.auto=0 commit -q -m "add many files"
files_sha=$(git -C "$work" rev-parse HEAD)
git -C "$work" checkout -q main
git -C "$work" checkout -q -b big
awk 'BEGIN {
  for (i = 0; i < 1000000; i++) printf "%07d the quick brown fox jumps over the lazy dog, line %07d of a large file\n", i, i
}' >"$work/big.txt"
git -C "$work" add -A
git -C "$work" -c gc.auto=0 commit -q -m "add a large text file"
big_sha=$(git -C "$work" rev-parse HEAD)
# 100,000 files of two lines in 1,000 folders on the branch "many", then one commit on "renames"
# that moves every one of them unchanged into another folder and name.
awk 'BEGIN {
  n = 100000
  for (i = 0; i < n; i++) {
    d = sprintf("line %d of file %d\nsecond line %d\n", i, i, i)
    printf "blob\nmark :%d\ndata %d\n%s\n", i + 1, length(d), d
  }
  print "commit refs/heads/many"
  print "committer Bench <bench@example.test> 1700000000 +0000"
  print "data 17\nmany small files"
  print "from refs/heads/main^0"
  for (i = 0; i < n; i++) printf "M 100644 :%d d%03d/f%06d.txt\n", i + 1, i % 1000, i
  print ""
  print "commit refs/heads/renames"
  print "committer Bench <bench@example.test> 1700000001 +0000"
  print "data 16\nrename them all"
  print "from refs/heads/many"
  for (i = 0; i < n; i++) printf "R d%03d/f%06d.txt moved/d%03d/g%06d.txt\n", i % 1000, i, i % 1000, i
  print ""
}' >"$tmp/renames.fi"
# A large top pad spares fast-import thousands of small heap growths, each slow on a busy machine.
MALLOC_TOP_PAD_=268435456 git -C "$work" fast-import --quiet <"$tmp/renames.fi"
rm "$tmp/renames.fi"
renames_sha=$(git -C "$work" rev-parse renames)
WENDRIX_ROLE=maintainer git -C "$work" push -q "$bare" main csv files big many renames
rm -rf "$work"

port=$(free_port 27380)
dev_config "$port" >"$tmp/config.yml"
site="http://127.0.0.1:$port"
cookie="wendrix_session=$session"
wpid=
serve() {  # a fresh server
  "$wendrix" serve --config "$tmp/config.yml" >>"$tmp/wendrix.log" 2>&1 &
  wpid=$!
  pids+=("$wpid")
  wait_port "$port"
  curl -fsS -o /dev/null "$site/healthz"
}
stop() {
  kill "$wpid"
  wait "$wpid" 2>/dev/null || true
  while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do sleep 0.05; done
}

serve
for pair in csv:main files:main renames:many; do
  branch=${pair%%:*} target=${pair#*:}
  code=$(curl -sS -o /dev/null -w '%{http_code}' -b "$cookie" \
    --data "csrf=$csrf&source=$branch&target=$target&title=$branch" "$site/bench/merge/-/merge-requests")
  [ "$code" = 303 ] || { echo "diff_pages: opening the merge request of $branch answered $code" >&2; exit 1; }
done
stop

ms() { date +%s%N; }

# The server's git processes: what they hold (MB) and how many there are.
git_mb() { { ps --ppid "$wpid" -o rss= || true; } | awk '{s += $1} END {printf "%.1f", s / 1024}'; }
git_count() { { ps --ppid "$wpid" -o pid= || true; } | wc -l; }

# A bystander: another reader of the repository (its branch list through the API, one small git
# run), who shares nothing with the views but the server and the machine.
bystander=$site/api/v1/projects/bench/merge/repository/branches
fetch_ms() {  # fetch_ms <url>: one fetch; prints the milliseconds it took.
  local start
  start=$(ms)
  curl -fsS -o /dev/null -H "Authorization: Bearer $token" "$1"
  echo $((($(ms) - start) / 1000000))
}

at_once() {  # at_once <url>: VIEWS fetches at once, the bystander's page fetched while they run
  # and the git processes sampled; prints the milliseconds the views took, the bystander's time
  # and the most the git processes held.
  local start end failed=0 fetches=() most=0 mb by
  start=$(ms)
  for i in $(seq "$views"); do
    curl -fsS -o /dev/null -H "Authorization: Bearer $token" "$1" &
    fetches+=($!)
  done
  sleep 0.2
  fetch_ms "$bystander" >"$tmp/bystander" &
  by=$!
  while kill -0 "${fetches[@]}" 2>/dev/null; do
    mb=$(git_mb)
    most=$(awk -v a="$most" -v b="$mb" 'BEGIN {print (b > a) ? b : a}')
    sleep 0.1
  done
  for j in "${fetches[@]}"; do wait "$j" || failed=1; done
  end=$(ms)
  wait "$by" || failed=1
  [ "$failed" = 0 ] || { echo "diff_pages: a fetch of $1 failed" >&2; exit 1; }
  echo "$(((end - start) / 1000000)) $(cat "$tmp/bystander") $most"
}

measure() {  # measure <change> <page> <url>: one line of results
  local idle peak took size quiet by git
  serve
  curl -fsS -o "$tmp/answer" -H "Authorization: Bearer $token" "$3"
  size=$(wc -c <"$tmp/answer")
  sleep 2
  quiet=$(for i in 1 2 3 4 5; do fetch_ms "$bystander"; done | median)
  idle=$(rss)
  echo 5 >"/proc/$wpid/clear_refs"  # From here the peak counts only what the views reach.
  read -r took by git < <(at_once "$3")
  peak=$(hwm)
  stop
  awk -v c="$1" -v p="$2" -v i="$idle" -v k="$peak" -v s="$size" -v t="$took" -v g="$git" \
    -v q="$quiet" -v b="$by" 'BEGIN {
    printf "  %-7s %-22s %7.1f MB above rest (rest %6.1f, peak %6.1f), git %6.1f MB  one answer %6.1f MB  %6d ms  bystander %d ms, quiet %d ms: %.1fx\n",
      c, p, k - i, i, k, g, s / 1e6, t, b, q, (q > 0 ? b / q : 0)
  }'
}

if [ "${BIG_ONLY:-0}" != 1 ]; then
printf 'diff_pages: %d views at once of each page; goal: under 100 MB above rest\n' "$views"
printf '  csv:     one commit adding a CSV of 300,001 lines; files: one commit adding 20,000 small files\n'
printf '  renames: one commit renaming 100,000 files\n'
for change in $changes; do
  case $change in
    csv) sha=$csv_sha n=1 from=main ;;
    files) sha=$files_sha n=2 from=main ;;
    renames) sha=$renames_sha n=3 from=many ;;
    *) continue ;;
  esac
  measure "$change" "commit page" "$site/bench/merge/-/commit/$sha"
  measure "$change" "Changes tab" "$site/bench/merge/-/merge-requests/$n?tab=changes"
  measure "$change" "compare page" "$site/bench/merge/-/compare?from=$from&to=$change"
  measure "$change" "merge request diff API" "$site/api/v1/repos/bench/merge/merge-requests/$n/diff"
done
printf '  beside them: the JSON API'"'"'s diff of a commit\n'
for change in $changes; do
  case $change in
    csv) sha=$csv_sha ;;
    files) sha=$files_sha ;;
    renames) sha=$renames_sha ;;
    *) continue ;;
  esac
  measure "$change" "commit diff API (JSON)" "$site/api/v1/projects/bench/merge/repository/commits/$sha/diff"
done
fi

# The server with its git processes (MB).
total_mb() { awk -v g="$(git_mb)" -v r="$(rss)" 'BEGIN {printf "%.1f", r + g}'; }

bystander=$site/bench/merge/-/blob/README.md
fetch_ms() {  # fetch_ms <url>: the milliseconds one anonymous fetch took
  curl -fsS -o /dev/null -w '%{time_total}\n' "$1" | awk '{printf "%d\n", $1 * 1000}'
}

# leaving <label> <seconds> <url> [curl options]: CLIENTS anonymous clients fetch the url at
# once and leave after the seconds; a bystander opens a small page until they left. One line: the
# peak of the server and its git processes above rest, the git processes left 10 s after the
# last client went (and what they hold), how many clients got a byte, and the bystander's
# median time beside its quiet one.
leaving() {
  local label=$1 seconds=$2 url=$3
  shift 3
  local idle quiet peak=0 t left held got clients=() by
  serve
  curl -fsS -o /dev/null "$bystander"
  sleep 2
  idle=$(rss)
  quiet=$(for i in $(seq 10); do fetch_ms "$bystander"; done | median)
  : >"$tmp/bystander"
  (while :; do fetch_ms "$bystander" >>"$tmp/bystander" || true; sleep 0.2; done) &
  by=$!
  for round in $(seq "$leave_rounds"); do
    clients=()
    for i in $(seq "$leave_clients"); do
      curl -s -o /dev/null -w '%{size_download}\n' --max-time "$seconds" "$@" "$url" >>"$tmp/got" &
      clients+=($!)
    done
    while :; do
      t=$(total_mb)
      peak=$(awk -v a="$peak" -v b="$t" 'BEGIN {print (b > a) ? b : a}')
      local running=0
      for j in "${clients[@]}"; do kill -0 "$j" 2>/dev/null && running=1; done
      [ "$running" = 1 ] || break
      sleep 0.25
    done
    for j in "${clients[@]}"; do wait "$j" 2>/dev/null || true; done
  done
  # The load is over: the bystander's own git runs would count as left behind.
  kill "$by" 2>/dev/null || true
  wait "$by" 2>/dev/null || true
  for i in $(seq 40); do  # 10 s after the last client went
    t=$(total_mb)
    peak=$(awk -v a="$peak" -v b="$t" 'BEGIN {print (b > a) ? b : a}')
    sleep 0.25
  done
  left=$(git_count)
  held=$(git_mb)
  got=$(awk '$1 > 0 {n++} END {print n + 0}' "$tmp/got")
  rm -f "$tmp/got"
  local loaded
  loaded=$(median <"$tmp/bystander")
  stop
  awk -v l="$label" -v i="$idle" -v k="$peak" -v n="$left" -v h="$held" -v g="$got" -v c="$((leave_clients * leave_rounds))" \
    -v q="$quiet" -v b="$loaded" 'BEGIN {
    printf "  %-34s %7.1f MB above rest (rest %6.1f); git after 10 s: %d (%.1f MB); %d of %d got a byte; bystander %d ms (quiet %d ms, ratio %.2f)\n",
      l, k - i, i, n, h, g, c, b, q, (q > 0) ? b / q : 0
  }'
}

case " $changes " in
  *" big "*)
    printf '  big:   one commit adding a text file of 85 MB\n'
    measure big "commit page" "$site/bench/merge/-/commit/$big_sha"
    printf 'diff_pages: %d anonymous clients that leave; goal: no git 10 s after the last went, under 1024 MB above rest, bystander ratio under 2\n' "$leave_clients"
    leaving "commit page, gone after ${leave_seconds} s" "$leave_seconds" "$site/bench/merge/-/commit/$big_sha"
    # One burst of slow readers already gives the bystander readings all along its 40 s.
    leave_rounds=1 leaving "text diff at $slow_rate/s, gone after ${slow_seconds} s" "$slow_seconds" \
      "$site/api/v1/repos/bench/merge/commits/$big_sha/diff" --limit-rate "$slow_rate" \
      -H "Authorization: Bearer $token"
    ;;
esac
