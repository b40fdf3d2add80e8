#!/usr/bin/env bash
# The time of one merge made from the merge-request form (a scratch clone on the server, the
# merge, the push through the hook and the processing after it) beside the same merge made
# with the git client over HTTP (fetch, merge, push), in one run each, over a repository of some
# size (made on the fly: data that does not compress and many text files with a history). Each
# merge brings a branch of its own into main. Prints both times and their ratio (form / git
# client; the target is at most 1.5).
#   WENDRIX_BIN    the wendrix program (default build/bench/src/cmd/wendrix)
#   MERGE_FIXTURE  the fixture program (default: beside WENDRIX_BIN's build, bench/merge_fixture)
#   SIZE_MB        size of the data in MiB (default 20)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
wendrix=${WENDRIX_BIN:-$root/build/bench/src/cmd/wendrix}
fixture=${MERGE_FIXTURE:-$(dirname "$wendrix")/../../bench/merge_fixture}
size_mb=${SIZE_MB:-20}

for tool in git curl; do
  command -v "$tool" >/dev/null || { echo "merge: $tool is not installed (scripts/setup)" >&2; exit 1; }
done
[ -x "$wendrix" ] || { echo "merge: $wendrix not built (scripts/dev bench)" >&2; exit 1; }
[ -x "$fixture" ] || { echo "merge: $fixture not built (scripts/dev bench)" >&2; exit 1; }

bench=merge
. "$root/bench/lib.sh"
bench_start

bench_git_env
mkdir -p "$HOME"

# The repository: the data, 200 text files changed over 20 commits, and two branches of five
# commits each that touch files of their own, pushed into the bare repository through its hook.
{ read -r bare; read -r session; read -r csrf; read -r token; } < <("$fixture" "$tmp/state" "$tmp/storage" "$wendrix")
git init -q --initial-branch main "$tmp/work"
mkdir -p "$tmp/work/data" "$tmp/work/src"
head -c "${size_mb}M" /dev/urandom >"$tmp/work/data/blob.bin"
for c in $(seq 20); do
  for n in $(seq 200); do printf 'commit %s line of file %s\n' "$c" "$n" >>"$tmp/work/src/text$n.txt"; done
  git -C "$tmp/work" -c core.compression=0 add -A
  git -C "$tmp/work" commit -q -m "change $c"
done
for b in a b; do
  git -C "$tmp/work" checkout -q -b "feat-$b" main
  for c in $(seq 5); do
    printf 'branch %s commit %s\n' "$b" "$c" >>"$tmp/work/src/$b.txt"
    git -C "$tmp/work" add -A
    git -C "$tmp/work" commit -q -m "feat-$b $c"
  done
done
WENDRIX_ROLE=maintainer git -C "$tmp/work" -c pack.compression=0 push -q "$bare" main feat-a feat-b
git -C "$bare" -c pack.compression=0 repack -adq
rm -rf "$tmp/work"

wport=$(free_port 25080)
dev_config "$wport" >"$tmp/config.yml"
"$wendrix" serve --config "$tmp/config.yml" >"$tmp/wendrix.log" 2>&1 &
pids+=($!)
wait_port "$wport"
site="http://127.0.0.1:$wport"
cookie="wendrix_session=$session"

# The merge request of feat-a, and the client's clone, made before anything is timed.
code=$(curl -sS -o /dev/null -w '%{http_code}' -b "$cookie" \
  --data "csrf=$csrf&source=feat-a&target=main&title=Merge+feat-a" "$site/bench/merge/-/merge-requests")
[ "$code" = 303 ] || { echo "merge: opening the merge request answered $code" >&2; exit 1; }
git clone -q "http://bench:$token@127.0.0.1:$wport/bench/merge.git" "$tmp/client"

seconds() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f\n", b - a}'; }

start=$(date +%s.%N)
location=$(curl -sS -o /dev/null -w '%{http_code} %{redirect_url}' -b "$cookie" \
  --data "csrf=$csrf" "$site/bench/merge/-/merge-requests/1/merge")
end=$(date +%s.%N)
form=$(seconds "$start" "$end")
[ "$location" = "303 $site/bench/merge/-/merge-requests/1" ] ||
  { echo "merge: the form answered $location" >&2; exit 1; }
[ "$(git -C "$bare" log -1 --format=%s main)" = "Merge branch 'feat-a' into 'main'" ] ||
  { echo "merge: the form made no merge commit" >&2; exit 1; }

start=$(date +%s.%N)
git -C "$tmp/client" fetch -q origin
git -C "$tmp/client" reset -q --hard origin/main
git -C "$tmp/client" merge -q --no-ff -m "Merge branch 'feat-b' into 'main'" origin/feat-b
git -C "$tmp/client" push -q origin main
end=$(date +%s.%N)
client=$(seconds "$start" "$end")
[ "$(git -C "$bare" log -1 --format=%s main)" = "Merge branch 'feat-b' into 'main'" ] ||
  { echo "merge: the client's merge did not arrive" >&2; exit 1; }

pack_kib=$(git -C "$bare" count-objects -v | awk '/^size-pack:/ {print $2}')
printf 'merge: one merge of five commits into main of a %s KiB pack, on 127.0.0.1, one run each\n' "$pack_kib"
printf '  %-52s %s s\n' "from the merge-request form" "$form"
printf '  %-52s %s s\n' "with the git client over HTTP (fetch, merge, push)" "$client"
awk -v f="$form" -v c="$client" 'BEGIN {printf "  ratio (form / git client): %.3f (target at most 1.5)\n", f / c}'
