#!/usr/bin/env bash
# The work after pushes, against wendrix serve on 127.0.0.1, in one run. Two ratios:
#   answer  the time a push of REFS new branches takes to be answered against a push of one new
#           branch (medians of RUNS pushes each; the target is a few): the processing of the
#           refs follows the answer.
#   The pushing clients beside the clones run at the lowest CPU priority: on one machine their
#   own work (matching their refs, packing, ssh) would otherwise take the CPU the measured clone
#   needs, which clients on other machines do not.
#   The pushes go over SSH. git's smart-HTTP client spends time of its own on every ref it
#   pushes against every ref of the push (git 2.39: 8 s of its own processor for 3,000 new
#   branches, with any server), which would measure the client rather than the server.
#   clones  anonymous clones of another user's public repository beside PUSHES such pushes of
#           one user, all under way at once, against clones on a quiet server (mean of RUNS
#           clones each; the target is under 2, with no clone failed).
#   behind  a second user's push of one new branch to the same repository right after a push of
#           REFS new branches: the time from its answer until its processing is done, which
#           follows the large push's (a repository's changes are processed in the order they
#           landed); beside it the same push's processing on a quiet queue and the large push's
#           processing alone (medians of RUNS; reported, no target).
#   api behind  an API commit of a file by "bench" to the same repository right after the answer
#           of the second user's push of REFS new branches there, against the same commit on a
#           quiet queue (medians of RUNS; the target is under 2): a change of the server's own is
#           answered once it has its place, its processing following that of the push.
#   stalled a third user's push of one commit to her own repository, from its start until the
#           receiver has its push event, beside receive-packs over SSH of "bench" and the second
#           user that read the advertisement and then send nothing, a new one every 20 s, each
#           from a client network of its own, in four repositories (two each) whose merge
#           requests their owners' pushes merged, so that their processing removes the source
#           branches where pushes keep landing; against the same push on a quiet server (medians
#           of RUNS; the target is under 2, no event lost, every source branch removed).
#   stalled ssh  a third user's push of one commit to her own repository over SSH, and over
#           HTTP, from the start until its answer, beside receive-packs over SSH of "bench" and
#           the second user that read the advertisement and then send nothing, each from a
#           client network of its own and together holding every push backend (as many as the
#           processors, at most 8: each user holds four at most), started anew before each push;
#           against the same pushes on a quiet server (medians of RUNS; the goal is under twice
#           the quiet time plus 5 s, the time a client that sends nothing keeps its backend while
#           others wait, with no push failed).
#   "behind" runs first, on a quiet queue, then "api behind", "stalled" and "stalled ssh", each
#   once the queue is quiet again; "answer" and "clones" after them, the quiet clones beside what is left of
#   the answers' processing. A pusher whose queued pushes hold more than 10,000 refs waits for
#   them before the next answer, which the medians of "answer" leave out. The push events go to
#   a receiver on the documentation address 203.0.113.7 (the address guard refuses loopback), so
#   the script runs again inside a network namespace of its own.
#   WENDRIX_BIN    the wendrix program (default build/bench/src/cmd/wendrix)
#   CLONE_FIXTURE  the fixture program (default: beside WENDRIX_BIN's build, bench/clone_fixture)
#   HOOK_RECEIVER  the receiver (default: beside WENDRIX_BIN's build, bench/hook_receiver)
#   CASES          the cases to run, by name, comma-separated (default: all)
#   RUNS           pushes and clones per case (default 5)
#   REFS           new branches of one large push (default 3000)
#   PUSHES         large pushes beside the clones (default 40)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
wendrix=${WENDRIX_BIN:-$root/build/bench/src/cmd/wendrix}
fixture=${CLONE_FIXTURE:-$(dirname "$wendrix")/../../bench/clone_fixture}
receiver=${HOOK_RECEIVER:-$(dirname "$wendrix")/../../bench/hook_receiver}
cases=${CASES:-}
runs=${RUNS:-5}
refs=${REFS:-3000}
pushes=${PUSHES:-40}

for tool in git curl ssh ssh-keygen unshare ip; do
  command -v "$tool" >/dev/null || { echo "push_work: $tool is not installed (scripts/setup)" >&2; exit 1; }
done
for prog in "$wendrix" "$fixture" "$receiver"; do
  [ -x "$prog" ] || { echo "push_work: $prog not built (scripts/dev bench)" >&2; exit 1; }
done

# want <case>: whether the case runs (CASES empty: all of them).
want() { [ -z "$cases" ] || [[ ",$cases," == *",$1,"* ]]; }

bench=push_work
if [ "${PUSH_BENCH_NETNS:-}" != "$bench" ]; then
  export WENDRIX_BIN=$wendrix CLONE_FIXTURE=$fixture HOOK_RECEIVER=$receiver PUSH_BENCH_NETNS=$bench
  exec unshare -rn "$0" "$@"
fi
ip link set lo up
ip addr add 203.0.113.7/32 dev lo

. "$root/bench/lib.sh"
bench_start
bench_git_env
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
mkdir -p "$HOME" "$tmp/seen"

# The public repository "large" that the clones take (a few hundred small files); the keys of
# "bench", of a second user, "other", and of a third, "third".
ssh-keygen -q -t ed25519 -N "" -C bench -f "$tmp/client"
ssh-keygen -q -t ed25519 -N "" -C other -f "$tmp/other"
ssh-keygen -q -t ed25519 -N "" -C third -f "$tmp/third"
bare=$("$fixture" "$tmp/state" "$tmp/storage" "$wendrix" "$tmp/client.pub" "$tmp/other.pub" "$tmp/third.pub")
git init -q --initial-branch main "$tmp/large"
for n in $(seq 300); do head -c 2000 /dev/urandom | base64 >"$tmp/large/file$n.txt"; done
git -C "$tmp/large" add -A
git -C "$tmp/large" commit -q -m files
WENDRIX_ROLE=maintainer git -C "$tmp/large" push -q "$bare" main

port=$(free_port 24480)
sport=$(free_port 24622)
{
  dev_config "$port"
  ssh_config "$sport"
} >"$tmp/config.yml"
token=$("$wendrix" token create --config "$tmp/config.yml" --user bench --name pushes | tail -n 1)
other_token=$("$wendrix" token create --config "$tmp/config.yml" --user other --name pushes | tail -n 1)
third_token=$("$wendrix" token create --config "$tmp/config.yml" --user third --name pushes | tail -n 1)
"$receiver" 203.0.113.7:0 "$tmp/seen" >"$tmp/receiver.port" 2>"$tmp/receiver.log" &
pids+=($!)
for _ in $(seq 200); do [ -s "$tmp/receiver.port" ] && break; sleep 0.05; done
rport=$(cat "$tmp/receiver.port")
[ -n "$rport" ] || { echo "$bench: the receiver did not start" >&2; exit 1; }
"$wendrix" serve --config "$tmp/config.yml" >"$tmp/wendrix.log" 2>&1 &
pids+=($!)
wait_port "$port"
wait_port "$sport"

# The pusher's own private repository, made through the API, with a first commit.
curl -fsS -o /dev/null -H "PRIVATE-TOKEN: $token" -H "Content-Type: application/json" \
  --data-binary '{"name":"pushed"}' "http://127.0.0.1:$port/api/v1/projects"
curl -fsS -o /dev/null -H "PRIVATE-TOKEN: $token" -H "Content-Type: application/json" \
  --data-binary '{"username":"other","role":"developer"}' \
  "http://127.0.0.1:$port/api/v1/projects/bench/pushed/members"
git init -q --initial-branch main "$tmp/work"
cd "$tmp/work"
git remote add origin "ssh://git@127.0.0.1:$sport/bench/pushed.git"
export GIT_SSH_COMMAND="ssh -F /dev/null -o IdentitiesOnly=yes -o IdentityAgent=none -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -p $sport -i $tmp/client"
echo start >start.txt
git add -A
git commit -q -m start
git push -q origin main

# branches <prefix> <count>: that many new local branches at a new commit of their own.
branches() {
  local prefix=$1 count=$2 commit
  commit=$(git commit-tree -p main -m "$prefix" "main^{tree}")
  seq "$count" | awk -v p="$prefix" -v c="$commit" '{printf "create refs/heads/%s-%d %s\n", p, $1, c}' |
    git update-ref --stdin
}
# processed: waits until the server's journal of queued changes holds none.
processed() {
  while ls "$tmp/state/pushes" 2>/dev/null | grep -q '\.push$'; do sleep 0.02; done
}
# timed_push <prefix>: pushes the prefix's branches; prints the time until the answer.
timed_push() {
  local start end
  start=$(now)
  git push -q origin "refs/heads/$1-*:refs/heads/$1-*"
  end=$(now)
  elapsed "$start" "$end"
}

# ---- behind: the second user's one branch on a quiet queue, then right behind REFS branches.
other_ssh="ssh -F /dev/null -o IdentitiesOnly=yes -o IdentityAgent=none -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -p $sport -i $tmp/other"
# other_push <prefix>: the second user pushes the prefix's branches; prints the time from the
# answer until its own entry left the journal: the one that was not there before the push, or
# none when it already went.
other_push() {
  local answered done entry
  ls "$tmp/state/pushes" 2>/dev/null | grep '\.push$' | sort >"$tmp/journal.before" || true
  GIT_SSH_COMMAND=$other_ssh git push -q origin "refs/heads/$1-*:refs/heads/$1-*"
  answered=$(now)
  entry=$(ls "$tmp/state/pushes" 2>/dev/null | grep '\.push$' | sort |
    comm -13 "$tmp/journal.before" - | tail -n 1 || true)
  while [ -n "$entry" ] && [ -e "$tmp/state/pushes/$entry" ]; do sleep 0.02; done
  done=$(now)
  elapsed "$answered" "$done"
}
if want "behind"; then
: >"$tmp/alone" && : >"$tmp/quietone" && : >"$tmp/behind"
for r in $(seq "$runs"); do
  processed
  branches "large$r" "$refs"
  t0=$(now)
  git push -q origin "refs/heads/large$r-*:refs/heads/large$r-*"
  processed
  t1=$(now)
  elapsed "$t0" "$t1" >>"$tmp/alone"
  branches "second$r" 1
  other_push "second$r" >>"$tmp/quietone"
  branches "first$r" "$refs"
  branches "behind$r" 1
  git push -q origin "refs/heads/first$r-*:refs/heads/first$r-*"
  other_push "behind$r" >>"$tmp/behind"
done
printf 'push_work behind: median %.3f s from the answer to the processing of a second user'"'"'s 1 new branch on a quiet queue, %.3f s behind a push of %d (whose processing alone takes %.3f s from its push)\n' \
  "$(median <"$tmp/quietone")" "$(median <"$tmp/behind")" "$refs" "$(median <"$tmp/alone")"
processed
fi

# ---- api behind: bench's commit through the API, on a quiet queue, then right after the second
# user's push of REFS branches to the same repository.
# api_commit <name>: commits the file <name>.txt to main; prints the time until the answer.
api_commit() {
  curl -fsS -o /dev/null -w '%{time_total}\n' -H "PRIVATE-TOKEN: $token" \
    -H "Content-Type: application/json" \
    --data-binary "{\"branch\":\"main\",\"commit_message\":\"$1\",\"actions\":[{\"action\":\"create\",\"file_path\":\"$1.txt\",\"content\":\"$1\"}]}" \
    "http://127.0.0.1:$port/api/v1/projects/bench/pushed/repository/commits"
}
if want "api behind"; then
: >"$tmp/apiquiet" && : >"$tmp/apibehind"
for r in $(seq "$runs"); do
  processed
  api_commit "quiet$r" >>"$tmp/apiquiet"
  processed
  branches "apifirst$r" "$refs"
  GIT_SSH_COMMAND=$other_ssh git push -q origin "refs/heads/apifirst$r-*:refs/heads/apifirst$r-*"
  api_commit "behind$r" >>"$tmp/apibehind"
done
aq=$(median <"$tmp/apiquiet")
ab=$(median <"$tmp/apibehind")
printf 'push_work api behind: median %.3f s for an API commit on a quiet queue, %.3f s right after a second user'"'"'s push of %d to the same repository: ratio %s (target < 2)\n' \
  "$aq" "$ab" "$refs" "$(ratio "$aq" "$ab")"
processed
fi

if want "stalled"; then
# ---- stalled: the third user's pushes to her repository "garden", whose push hook goes to the
# receiver, on a quiet server and beside receive-packs that stall in four repositories.
api_as() {  # api_as <token> <path> <json>: a POST; fails on an error status.
  curl -fsS -o /dev/null -H "PRIVATE-TOKEN: $1" -H "Content-Type: application/json" \
    --data-binary "$3" "http://127.0.0.1:$port/api/v1/$2"
}
ssh_as() {  # ssh_as <key file>: the ssh command line of that key.
  echo "ssh -F /dev/null -o IdentitiesOnly=yes -o IdentityAgent=none -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -p $sport -i $1"
}
# Each stalled repository: main, and "topic" a commit ahead with a merge request that asks for
# its source branch's removal once merged (as requests made through the API do).
stalled_repos=(bench/stall1 bench/stall2 other/stall3 other/stall4)
for full in "${stalled_repos[@]}"; do
  owner=${full%/*} name=${full#*/}
  tok=$token
  [ "$owner" = other ] && tok=$other_token
  api_as "$tok" projects "{\"name\":\"$name\"}"
  w="$tmp/$name"
  git init -q --initial-branch main "$w"
  (
    cd "$w"
    echo "$name" >README.md
    git add -A && git commit -q -m start
    git remote add origin "http://$owner:$tok@127.0.0.1:$port/$full.git"
    git push -q origin main
    git checkout -q -b topic
    echo topic >topic.txt
    git add -A && git commit -q -m topic
    git push -q origin topic
    git checkout -q main
  )
  api_as "$tok" "projects/$full/merge_requests" \
    '{"source_branch":"topic","target_branch":"main","title":"topic"}'
done
api_as "$third_token" projects '{"name":"garden"}'
api_as "$third_token" repos/third/garden/webhooks \
  "{\"name\":\"garden\",\"preset\":\"generic\",\"url\":\"http://203.0.113.7:$rport/hook/garden\",\"events\":[\"push\"]}"
git init -q --initial-branch main "$tmp/garden"
git -C "$tmp/garden" remote add origin "http://third:$third_token@127.0.0.1:$port/third/garden.git"
seen() { [ -f "$tmp/seen/log" ] && wc -l <"$tmp/seen/log" || echo 0; }
g=0
# garden_push: one new commit of main pushed; prints the time from the push's start until the
# receiver had its event, or "lost" after 60 s without it.
garden_push() {
  local want start
  want=$(($(seen) + 1))
  g=$((g + 1))
  echo "$g" >"$tmp/garden/flower.txt"
  git -C "$tmp/garden" add -A
  git -C "$tmp/garden" commit -q -m "flower $g"
  start=$(now)
  git -C "$tmp/garden" push -q origin main
  for _ in $(seq 1200); do
    if [ "$(seen)" -ge "$want" ]; then
      elapsed "$start" "$(awk -v w="$want" '$1 == w {print $3}' "$tmp/seen/log")"
      return
    fi
    sleep 0.05
  done
  echo lost
}
garden_push >/dev/null # The first push of a repository warms it up.
processed
: >"$tmp/gardenquiet" && : >"$tmp/gardenstalled"
for _ in $(seq "$runs"); do garden_push >>"$tmp/gardenquiet"; done
# stall <key file> <repository> <n>: a receive-pack whose client reads the advertisement and
# sends nothing, its session open; its process id goes to stall.pids. Each repository's is
# replaced by a new one every 20 s, the new one first (a user runs at most four git backends at
# once). Each comes from a client network of its own, 127.0.<n>.1, away from the third user's
# 127.0.0.1: git backends are shared out by client network, and a stalled receive-pack over SSH
# keeps its backend, so stalls from the third user's own network would take that network's
# share and her pushes would wait for it (over HTTP 10 s, then 503) instead of measuring the
# server's work after them.
mkfifo "$tmp/nothing"
exec 9<>"$tmp/nothing"
stall() {
  $(ssh_as "$1") -b "127.0.$3.1" git@127.0.0.1 "git-receive-pack '$2.git'" <"$tmp/nothing" \
    >/dev/null 2>&1 &
  echo $! >>"$tmp/stall.pids"
  echo $!
}
stalls() {
  declare -A last
  local net=9
  while [ ! -e "$tmp/stall.stop" ]; do
    for full in "${stalled_repos[@]}"; do
      key=$tmp/client
      [ "${full%/*}" = other ] && key=$tmp/other
      net=$((net < 249 ? net + 1 : 10))
      p=$(stall "$key" "$full" "$net")
      sleep 1 # Its advertisement is out.
      [ -z "${last[$full]:-}" ] || kill "${last[$full]}" 2>/dev/null || true
      last[$full]=$p
    done
    touch "$tmp/stall.ready"
    for _ in $(seq 200); do [ -e "$tmp/stall.stop" ] && break; sleep 0.1; done
  done
}
stalls &
pids+=($!)
# Until every repository has its receive-pack, its advertisement out.
for _ in $(seq 600); do [ -e "$tmp/stall.ready" ] && break; sleep 0.1; done
[ -e "$tmp/stall.ready" ] || { echo "$bench: the stalled receive-packs did not start" >&2; exit 1; }
for full in "${stalled_repos[@]}"; do
  git -C "$tmp/${full#*/}" merge -q --ff-only topic
  git -C "$tmp/${full#*/}" push -q origin main
done
for _ in $(seq "$runs"); do garden_push >>"$tmp/gardenstalled"; done
kept=0
for full in "${stalled_repos[@]}"; do
  git --git-dir="$tmp/storage/repos/$full.git" rev-parse -q --verify refs/heads/topic >/dev/null &&
    kept=$((kept + 1))
done
touch "$tmp/stall.stop"
wait "${pids[-1]}" 2>/dev/null || true
while read -r p; do kill "$p" 2>/dev/null || true; done <"$tmp/stall.pids"
lost=$(grep -c lost "$tmp/gardenstalled" || true)
sq=$(grep -v lost "$tmp/gardenquiet" | median)
ss=$(grep -v lost "$tmp/gardenstalled" | median)
printf 'push_work stalled: median %.3f s from a push to its event on a quiet server, %.3f s beside receive-packs that stall in 4 repositories: ratio %s (target < 2), lost %d of %d, merged source branches left %d of 4 (target 0)\n' \
  "$sq" "${ss:-0}" "$(ratio "$sq" "${ss:-0}")" "$lost" "$runs" "$kept"
processed
fi

if want "stalled ssh"; then
# ---- stalled ssh: the third user's pushes to her repository "lone", over SSH and over HTTP, on
# a quiet server and beside receive-packs that stall from many networks, filling the backends.
curl -fsS -o /dev/null -H "PRIVATE-TOKEN: $third_token" -H "Content-Type: application/json" \
  --data-binary '{"name":"lone"}' "http://127.0.0.1:$port/api/v1/projects"
third_ssh="ssh -F /dev/null -o IdentitiesOnly=yes -o IdentityAgent=none -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -p $sport -i $tmp/third"
git init -q --initial-branch main "$tmp/lone"
l=0
# lone_push <ssh|http>: one new commit of main pushed that way; prints the time until the
# answer, or "failed".
lone_push() {
  local url start end
  l=$((l + 1))
  echo "$l" >"$tmp/lone/leaf.txt"
  git -C "$tmp/lone" add -A
  git -C "$tmp/lone" commit -q -m "leaf $l"
  url="ssh://git@127.0.0.1:$sport/third/lone.git"
  [ "$1" = http ] && url="http://third:$third_token@127.0.0.1:$port/third/lone.git"
  start=$(now)
  if GIT_SSH_COMMAND=$third_ssh git -C "$tmp/lone" push -q "$url" main 2>>"$tmp/lone.err"; then
    end=$(now)
    elapsed "$start" "$end"
  else
    echo failed
  fi
}
cores=$(nproc)
backends=$((cores < 2 ? 2 : cores > 16 ? 16 : cores))
share=$((backends / 4 > 0 ? backends / 4 : 1))
held=$((backends < 8 ? backends : 8))
mkfifo "$tmp/silence"
exec 8<>"$tmp/silence"
# silent_stalls: held receive-packs of bench/pushed (a repository with commits, so that none
# waits for another's first push there), bench's and the second user's by turns, share of them
# from each client network 127.0.<60+n>; returns once each has its advertisement.
silent_stalls() {
  local i key all
  stall_pids=()
  for i in $(seq 0 $((held - 1))); do
    key=$tmp/client
    [ $((i % 2)) -eq 1 ] && key=$tmp/other
    ssh -F /dev/null -o IdentitiesOnly=yes -o IdentityAgent=none -o BatchMode=yes \
      -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -p "$sport" \
      -i "$key" -b "127.0.$((60 + i / share)).$((i + 1))" git@127.0.0.1 \
      "git-receive-pack 'bench/pushed.git'" <"$tmp/silence" >"$tmp/silent$i.out" 2>/dev/null &
    stall_pids+=($!)
  done
  for _ in $(seq 600); do
    all=1
    for i in $(seq 0 $((held - 1))); do [ -s "$tmp/silent$i.out" ] || all=0; done
    [ "$all" = 1 ] && return
    sleep 0.05
  done
  echo "$bench: the stalled receive-packs did not start" >&2
  exit 1
}
# end_stalls: the stalled clients go, and their backends come free.
end_stalls() {
  local p
  for p in "${stall_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${stall_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -f "$tmp"/silent*.out
  sleep 1
}
lone_push ssh >/dev/null # The first push of a repository warms it up.
processed
: >"$tmp/lonequietssh" && : >"$tmp/lonequiethttp" && : >"$tmp/lonessh" && : >"$tmp/lonehttp"
for _ in $(seq "$runs"); do
  lone_push ssh >>"$tmp/lonequietssh"
  lone_push http >>"$tmp/lonequiethttp"
done
for _ in $(seq "$runs"); do
  for way in ssh http; do
    silent_stalls
    lone_push "$way" >>"$tmp/lone$way"
    end_stalls
  done
done
failed=$(cat "$tmp/lonessh" "$tmp/lonehttp" | grep -c failed || true)
qs=$(grep -v failed "$tmp/lonequietssh" | median)
ss=$(grep -v failed "$tmp/lonessh" | median)
qh=$(grep -v failed "$tmp/lonequiethttp" | median)
sh=$(grep -v failed "$tmp/lonehttp" | median)
printf 'push_work stalled ssh: median %.3f s for another user'"'"'s push over SSH on a quiet server, %.3f s beside %d receive-packs over SSH that send nothing from %d networks (goal < %.3f s: twice quiet plus 5 s); over HTTP %.3f s quiet, %.3f s beside them (goal < %.3f s); failed %d of %d\n' \
  "$qs" "${ss:-0}" "$held" "$(((held + share - 1) / share))" "$(awk -v q="$qs" 'BEGIN {print 2 * q + 5}')" \
  "$qh" "${sh:-0}" "$(awk -v q="$qh" 'BEGIN {print 2 * q + 5}')" "$failed" "$((2 * runs))"
[ "$failed" -eq 0 ] || tail -n 3 "$tmp/lone.err" | sed 's/^/  /' >&2
processed
fi

if want "answer"; then
# ---- answer: one branch, then REFS branches, RUNS times each.
: >"$tmp/one" && : >"$tmp/many"
for r in $(seq "$runs"); do
  branches "one$r" 1
  timed_push "one$r" >>"$tmp/one"
  branches "many$r" "$refs"
  timed_push "many$r" >>"$tmp/many"
done
one=$(median <"$tmp/one")
many=$(median <"$tmp/many")
printf 'push_work answer: median %.3f s for 1 new branch, %.3f s for %d: ratio %s (target: a few)\n' \
  "$one" "$many" "$refs" "$(ratio "$one" "$many")"
fi

if want "clones"; then
# ---- clones: quiet, then beside PUSHES large pushes of the same user under way at once.
clones() {
  local out=$1 i t0 t1
  : >"$out"
  for i in $(seq "$runs"); do
    rm -rf "$tmp/clone"
    t0=$(now)
    if git clone -q "http://127.0.0.1:$port/bench/large.git" "$tmp/clone" 2>>"$tmp/clone.err"; then
      t1=$(now)
      elapsed "$t0" "$t1" >>"$out"
    else
      echo 1 >>"$tmp/failed"
    fi
  done
}
clones "$tmp/quiet"
for k in $(seq "$pushes"); do branches "flood$k" "$refs"; done
for k in $(seq "$pushes"); do
  nice -n 19 git push -q origin "refs/heads/flood$k-*:refs/heads/flood$k-*" 2>>"$tmp/push.err" &
  pids+=($!)
done
sleep 2  # The pushes are under way, and the first ones answered.
clones "$tmp/with"
failed=0
[ ! -f "$tmp/failed" ] || failed=$(wc -l <"$tmp/failed")
quiet=$(mean <"$tmp/quiet")
with=$(mean <"$tmp/with")
printf 'push_work clones: mean %.3f s quiet, %.3f s beside %d pushes of %d branches: ratio %s (target < 2), failed %d of %d\n' \
  "$quiet" "$with" "$pushes" "$refs" "$(ratio "$quiet" "$with")" "$failed" "$((2 * runs))"
[ "$failed" -eq 0 ] || tail -n 3 "$tmp/clone.err" | sed 's/^/  /' >&2
fi
