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
#   "behind" runs first, on a quiet queue; the other two as before it, the quiet clones beside
#   what is left of the answers' processing. A pusher whose queued pushes hold more than 10,000
#   refs waits for them before the next answer, which the medians of "answer" leave out.
#   WENDRIX_BIN    the wendrix program (default build/bench/src/cmd/wendrix)
#   CLONE_FIXTURE  the fixture program (default: beside WENDRIX_BIN's build, bench/clone_fixture)
#   RUNS           pushes and clones per case (default 5)
#   REFS           new branches of one large push (default 3000)
#   PUSHES         large pushes beside the clones (default 40)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
wendrix=${WENDRIX_BIN:-$root/build/bench/src/cmd/wendrix}
fixture=${CLONE_FIXTURE:-$(dirname "$wendrix")/../../bench/clone_fixture}
runs=${RUNS:-5}
refs=${REFS:-3000}
pushes=${PUSHES:-40}

for tool in git curl ssh ssh-keygen; do
  command -v "$tool" >/dev/null || { echo "push_work: $tool is not installed (scripts/setup)" >&2; exit 1; }
done
[ -x "$wendrix" ] || { echo "push_work: $wendrix not built (scripts/dev bench)" >&2; exit 1; }
[ -x "$fixture" ] || { echo "push_work: $fixture not built (scripts/dev bench)" >&2; exit 1; }

bench=push_work
. "$root/bench/lib.sh"
bench_start
bench_git_env
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
mkdir -p "$HOME"

# The public repository "large" that the clones take (a few hundred small files); the keys of
# "bench" and of a second user, "other".
ssh-keygen -q -t ed25519 -N "" -C bench -f "$tmp/client"
ssh-keygen -q -t ed25519 -N "" -C other -f "$tmp/other"
bare=$("$fixture" "$tmp/state" "$tmp/storage" "$wendrix" "$tmp/client.pub" "$tmp/other.pub")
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
