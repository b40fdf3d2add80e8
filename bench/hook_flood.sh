#!/usr/bin/env bash
# How long another user's push event takes to reach its receiver beside a flood, against the
# same push when all is quiet. The flood is the user "flooder"'s: repositories whose issue hooks go
# to a receiver that never answers (each delivery holds a worker for its 10 s limit), and four
# callers creating issues in them as fast as the server answers. Two cases, one after another:
#   one    the group "flood" with ten repositories, one such hook each
#   many   twenty groups "flood1".."flood20" that "flooder" owns, each with one repository with
#          twenty such hooks: as many shares of the queue as groups, if groups counted apart
# The other user, "bench", pushes one commit at a time to bench/hooked, whose one push hook
# answers at once; an event's delay runs from the start of its push (the event may come before
# git's answer) to the receiver's arrival of its event. For each case it prints the medians and
# their ratio (goal: under 2), and how many of the flood's calls were refused and how many of
# bench's events never came (goal: none). The address guard refuses loopback, so the script
# runs again inside a network namespace of its own (bench/push_site.sh).
#   WENDRIX_BIN, PUSH_FIXTURE, HOOK_RECEIVER  as bench/push_site.sh says
#   RUNS           pushes in each part (default 10)
#   CASES          the cases to run (default "one many")
set -euo pipefail
runs=${RUNS:-10}
cases=${CASES:-one many}
bench=hook_flood hooks=1 receiver_mode= first_port=26280 other_users=flooder
. "$(cd "$(dirname "$0")" && pwd)/push_site.sh"
flood_token=$(sed -n 2p "$tmp/tokens")

# The receiver that never answers, on an address of its own.
ip addr add 203.0.113.8/32 dev lo
mkdir -p "$tmp/held"
"$receiver" 203.0.113.8:0 "$tmp/held" hang >"$tmp/held.port" 2>"$tmp/held.log" &
pids+=($!)
for _ in $(seq 200); do [ -s "$tmp/held.port" ] && break; sleep 0.05; done
hport=$(cat "$tmp/held.port")
[ -n "$hport" ] || { echo "$bench: the second receiver did not start" >&2; exit 1; }

api() {  # api <path> <json>: a POST as flooder; fails on an error status.
  curl -fsS -o /dev/null -H "Authorization: Bearer $flood_token" -H "Content-Type: application/json" \
    --data-binary "$2" "http://127.0.0.1:$port/api/v1/$1"
}
# hooked <repository> <count>: that many issue hooks to the receiver that never answers.
hooked() {
  local h
  for h in $(seq "$2"); do
    api "repos/$1/webhooks" \
      "{\"name\":\"held $h\",\"preset\":\"generic\",\"url\":\"http://203.0.113.8:$hport/held/$1/$h\",\"events\":[\"issue\"]}"
  done
}

# One push of a new commit; prints the delay of its event (from the receiver's log line
# "<n> <path> <arrival>"), or "lost" after 60 s without it.
push_delay() {
  local want=$(($(seen) + 1))
  commit
  local start
  start=$(now)
  git push -q hooked main
  for _ in $(seq 1200); do
    if [ "$(seen)" -ge "$want" ]; then
      elapsed "$start" "$(awk -v w="$want" '$1 == w {print $3}' "$tmp/seen/log")"
      return
    fi
    sleep 0.05
  done
  echo lost
}

commit
git push -q hooked main # The server's first push warms it up.
for _ in $(seq 100); do [ "$(seen)" -ge 1 ] && break; sleep 0.05; done
: >"$tmp/quiet"
for _ in $(seq "$runs"); do push_delay >>"$tmp/quiet"; done
q=$(grep -v lost "$tmp/quiet" | median)

# The flood: each caller creates issues in turn in the repositories until told to stop, fifty
# calls on one connection at a time, and writes the status of each.
flood() {
  local args=() i
  for i in $(seq 50); do
    args+=(-o /dev/null "http://127.0.0.1:$port/api/v1/repos/${repos[$(((i + $1) % ${#repos[@]}))]}/issues")
  done
  while [ ! -e "$tmp/stop" ]; do
    curl -sS -w '%{http_code}\n' -X POST -H "Authorization: Bearer $flood_token" \
      -H "Content-Type: application/json" --data-binary '{"title":"flood"}' "${args[@]}" \
      >>"$tmp/codes.$1" || true
  done
}
calls() { cat "$tmp"/codes.* 2>/dev/null | wc -l; }

for case in $cases; do
  repos=()
  case $case in
    one)
      api groups '{"name":"flood"}'
      for i in $(seq 10); do
        api projects "{\"name\":\"r$i\",\"group\":\"flood\",\"visibility\":\"private\"}"
        hooked "flood/r$i" 1
        repos+=("flood/r$i")
      done
      ;;
    many)
      for i in $(seq 20); do
        api groups "{\"name\":\"flood$i\"}"
        api projects "{\"name\":\"r\",\"group\":\"flood$i\",\"visibility\":\"private\"}"
        hooked "flood$i/r" 20
        repos+=("flood$i/r")
      done
      ;;
    *) echo "$bench: no case $case" >&2; exit 2 ;;
  esac
  rm -f "$tmp"/codes.* "$tmp/stop"
  : >"$tmp/flooded"
  for c in 1 2 3 4; do
    flood "$c" &
    pids+=($!)
  done
  # Until the flood filled the queue (256 events) and holds every worker.
  for _ in $(seq 1200); do [ "$(calls)" -ge 400 ] && break; sleep 0.05; done
  for _ in $(seq "$runs"); do push_delay >>"$tmp/flooded"; done
  touch "$tmp/stop"
  for p in "${pids[@]: -4}"; do wait "$p" 2>/dev/null || true; done
  total=$(calls)
  refused=$(cat "$tmp"/codes.* | grep -vc '^201$' || true)
  lost=$(grep -c lost "$tmp/flooded" || true)
  f=$( (grep -v lost "$tmp/flooded" || echo 0) | median)
  awk -v c="$case" -v q="$q" -v f="$f" -v r="$runs" -v t="$total" -v x="$refused" -v l="$lost" 'BEGIN {
    printf "hook_flood %s: another user'\''s push event, from the start of the push to its receiver, %d pushes each (medians)\n", c, r
    printf "  quiet %.3f s, beside the flood %.3f s: %.2fx (goal: under 2x)\n", q, f, (q > 0 ? f / q : 0)
    printf "  the flood: %d calls, %d refused\n", t, x
    printf "  events of the other user that did not come within 60 s: %d (goal: 0)\n", l
  }'
done
echo "hook_flood: $(wc -l <"$tmp/held/log" 2>/dev/null || echo 0) deliveries reached the receiver that never answers"
