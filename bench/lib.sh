# Shared pieces of the benchmark scripts; sourced, never run. Each script sets `bench` to its own
# name (for messages) before sourcing.
#   bench_start        makes $tmp and stops every process in `pids` and removes $tmp on exit
#   free_port <first>  the first port from there up that nothing answers on
#   wait_port <port>   waits until something listens on the port
#   bench_git_env      exports the git client's environment: HOME under $tmp, no system or
#                      global configuration, no prompts, Bench as author and committer
#   dev_config <port>  prints the start of a configuration for wendrix serve on
#                      127.0.0.1:<port>: state and storage under $tmp, signed in as "bench";
#                      a script adds its own keys after it
#   ssh_config <port>  prints the configuration's "ssh" section: the listener on 127.0.0.1:<port>
#   now                the time in seconds, with nanoseconds
#   elapsed <a> <b>    b - a, with four decimals
#   mean, slowest      the mean and the largest of the numbers on standard input, one a line
#   median             the median of the numbers on standard input, one a line
#   ratio <a> <b>      b / a with two decimals (0 when a is 0)

bench_start() {
  tmp=$(mktemp -d)
  pids=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}

free_port() {
  for p in $(seq "$1" $(($1 + 200))); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  echo "$bench: no free port from $1" >&2
  exit 1
}

wait_port() {
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return
    sleep 0.05
  done
  echo "$bench: nothing listens on port $1" >&2
  exit 1
}

bench_git_env() {
  export HOME=$tmp/home GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null GIT_TERMINAL_PROMPT=0
  export GIT_AUTHOR_NAME=Bench GIT_AUTHOR_EMAIL=bench@example.test
  export GIT_COMMITTER_NAME=Bench GIT_COMMITTER_EMAIL=bench@example.test
}

dev_config() {
  cat <<YAML
base_url: http://127.0.0.1:$1
listen: 127.0.0.1:$1
state_path: $tmp/state
storage_path: $tmp/storage
auth:
  mode: dev
  dev_user: bench
YAML
}

ssh_config() {
  cat <<YAML
ssh:
  enabled: true
  listen: 127.0.0.1:$1
YAML
}

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.4f\n", b - a}'; }
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
mean() { awk '{s += $1} END {print (NR > 0) ? s / NR : 0}'; }
slowest() { sort -n | tail -n 1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (a > 0) ? b / a : 0}'; }

# The server's resident and peak memory in MB (rss, hwm), and views of one page at once beside
# a timed bystander, for the page benchmarks. The caller sets
# bench, wendrix, tmp, port, site, pids, views, rounds, settle and bystander (the page
# the bystander reads); serve starts a fresh server on $tmp/config.yml.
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

rss() { awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$wpid/status"; }
hwm() { awk '/^VmHWM:/ {printf "%.1f", $2 / 1024}' "/proc/$wpid/status"; }
seconds() { curl -fsS -o /dev/null -w '%{time_total}\n' "$1"; }


measure() {  # measure <page> <url> [cold]: one line of results
  local idle peak size quiet busy after fetches failed=0 watcher first=1
  # Cold: the read cache starts empty and no view goes first, so the views read git at once.
  [ "${3:-}" = cold ] && rm -rf "$tmp/readcache"
  serve
  if [ "${3:-}" != cold ]; then curl -fsS -o "$tmp/answer" "$2"; fi
  seconds "$bystander" >/dev/null
  quiet=$(for _ in $(seq 15); do seconds "$bystander"; done | median)
  sleep 2
  idle=$(rss)
  echo 5 >"/proc/$wpid/clear_refs"  # From here the peak counts only what the views reach.
  : >"$tmp/busy"
  (while :; do seconds "$bystander" >>"$tmp/busy" || true; done) &
  watcher=$!
  for _ in $(seq "$rounds"); do
    fetches=()
    for _ in $(seq "$views"); do
      if [ "$first" = 1 ] && [ "${3:-}" = cold ]; then
        curl -fsS -o "$tmp/answer" "$2" &
      else
        curl -fsS -o /dev/null "$2" &
      fi
      first=0
      fetches+=($!)
    done
    for j in "${fetches[@]}"; do wait "$j" || failed=1; done
  done
  kill "$watcher" 2>/dev/null || true
  wait "$watcher" 2>/dev/null || true
  [ "$failed" = 0 ] || { echo "$bench: a fetch of $2 failed" >&2; exit 1; }
  peak=$(hwm)
  size=$(wc -c <"$tmp/answer")
  busy=$(median <"$tmp/busy")
  sleep "$settle"
  after=$(rss)
  stop
  awk -v p="$1" -v i="$idle" -v k="$peak" -v s="$size" -v q="$quiet" -v b="$busy" -v a="$after" 'BEGIN {
    printf "  %-28s %7.1f MB above rest (rest %6.1f, peak %6.1f)  page %6.2f MB  bystander %5.1f ms, %5.2fx quiet  after: %+6.1f MB\n",
      p, k - i, i, k, s / 1e6, b * 1000, (q > 0 ? b / q : 0), a - i
  }'
}
