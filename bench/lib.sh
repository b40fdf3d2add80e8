# Shared pieces of the benchmark scripts; sourced, never run. Each script sets `bench` to its own
# name (for messages) before sourcing.
#   bench_start        makes $tmp and stops every process in `pids` and removes $tmp on exit
#   free_port <first>  the first port from there up that nothing answers on
#   wait_port <port>   waits until something listens on the port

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
