#!/usr/bin/env bash
# Clone time of one large repository (made on the fly from data that does not compress) over
# wendrix's SSH listener and over OpenSSH's own sshd, both on 127.0.0.1 with their own host
# keys, the same client key and the very same bare repository. sshd runs unprivileged when the
# caller is, with a configuration of its own. Both speak git protocol version 0 (neither passes
# the client's environment on). The runs alternate; the script prints each time, the two medians
# and their ratio (wendrix / sshd; the target is at most 1.1).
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
sshd_bin=/usr/sbin/sshd

for tool in git ssh ssh-keygen; do
  command -v "$tool" >/dev/null || { echo "ssh_clone: $tool is not installed (scripts/setup)" >&2; exit 1; }
done
[ -x "$sshd_bin" ] || { echo "ssh_clone: $sshd_bin is not installed (scripts/setup)" >&2; exit 1; }
[ -x "$wendrix" ] || { echo "ssh_clone: $wendrix not built (scripts/dev bench)" >&2; exit 1; }
[ -x "$fixture" ] || { echo "ssh_clone: $fixture not built (scripts/dev bench)" >&2; exit 1; }

bench=ssh_clone
. "$root/bench/lib.sh"
bench_start
chmod 755 "$tmp"  # sshd refuses files below a folder others may write to; mktemp's is private.

bench_git_env
mkdir -p "$HOME"

# One client key for both servers.
ssh-keygen -q -t ed25519 -N "" -C bench -f "$tmp/client"

# The repository, as bench/clone.sh makes it, with the client key registered for its owner.
bare=$("$fixture" "$tmp/state" "$tmp/storage" "$wendrix" "$tmp/client.pub")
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

# wendrix serve with SSH on.
hport=$(free_port 23080)
wport=$(free_port 23222)
{
  dev_config "$hport"
  ssh_config "$wport"
} >"$tmp/config.yml"
"$wendrix" serve --config "$tmp/config.yml" >"$tmp/wendrix.log" 2>&1 &
pids+=($!)
wait_port "$wport"

# OpenSSH's sshd for the caller's own account, with its own host key and configuration.
oport=$(free_port 24222)
ssh-keygen -q -t ed25519 -N "" -f "$tmp/sshd_host"
cp "$tmp/client.pub" "$tmp/authorized_keys"
cat >"$tmp/sshd_config" <<CONF
ListenAddress 127.0.0.1
Port $oport
HostKey $tmp/sshd_host
AuthorizedKeysFile $tmp/authorized_keys
PidFile $tmp/sshd.pid
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
AllowTcpForwarding no
X11Forwarding no
PrintMotd no
CONF
[ "$(id -u)" -ne 0 ] || mkdir -p /run/sshd  # Its privilege separation folder, when run as root.
"$sshd_bin" -D -e -f "$tmp/sshd_config" 2>"$tmp/sshd.log" &
pids+=($!)
wait_port "$oport"

export GIT_SSH_COMMAND="ssh -F /dev/null -i $tmp/client -o IdentitiesOnly=yes -o IdentityAgent=none -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR"
ours="ssh://git@127.0.0.1:$wport/bench/large.git"
peer="ssh://$(id -un)@127.0.0.1:$oport$bare"
git ls-remote "$ours" >/dev/null
git ls-remote "$peer" >/dev/null

clone_time() {  # clone_time <url>: seconds for a bare clone, checked
  local url=$1 dest=$tmp/clone start end
  rm -rf "$dest"
  start=$(date +%s.%N)
  git clone -q --bare "$url" "$dest"
  end=$(date +%s.%N)
  [ "$(git -C "$dest" rev-parse main)" = "$(git -C "$bare" rev-parse main)" ] ||
    { echo "ssh_clone: $url gave another history" >&2; exit 1; }
  rm -rf "$dest"
  awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f\n", b - a}'
}
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# One warm-up each, then alternating runs so both see the same page cache and machine load.
clone_time "$ours" >/dev/null
clone_time "$peer" >/dev/null
w_times=()
o_times=()
for _ in $(seq "$runs"); do
  w_times+=("$(clone_time "$ours")")
  o_times+=("$(clone_time "$peer")")
done
w_med=$(printf '%s\n' "${w_times[@]}" | median)
o_med=$(printf '%s\n' "${o_times[@]}" | median)
printf 'ssh_clone: git clone --bare of a %s KiB pack over SSH on 127.0.0.1, %s runs each\n' "$pack_kib" "$runs"
printf '  %-20s %s s (median %s s)\n' "wendrix serve" "${w_times[*]}" "$w_med"
printf '  %-20s %s s (median %s s)\n' "OpenSSH sshd" "${o_times[*]}" "$o_med"
awk -v w="$w_med" -v o="$o_med" 'BEGIN {printf "  ratio of medians (wendrix / sshd): %.3f (target at most 1.1)\n", w / o}'
