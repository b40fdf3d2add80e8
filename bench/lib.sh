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
