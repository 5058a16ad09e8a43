#!/usr/bin/env bash
# Runs shell commands in a throwaway copy of this machine and reports every one that
# changed something a read-only command must leave alone.
#
#   sandbox_differential.sh [--timeout SECONDS] < commands
#
# stdin: the commands, each followed by one NUL byte. stdout: one line per command,
# "ok N MILLISECONDS" or "changed N WHAT,WHAT...", N counting from 0 and WHAT naming
# what changed (upper, tmpfs, net, nft, sysctl, uts, ipc, dev, sockets, processes,
# runner),
# followed for a change by the lines of the difference, each starting with a tab. Exit 0 when every command was judged (a
# change is a verdict, not an error), 77 with one line "skip: REASON" when this machine
# cannot build the sandbox, anything else when the harness itself broke.
#
# The sandbox: a private mount namespace (unshare -m) in which the root file system is
# overlaid with a tmpfs upper layer, so every write lands in that layer and nowhere
# else; bwrap on the merged tree adds new network, pid, ipc and uts namespaces, a fresh
# /proc (read-only but for /proc/sys/net, which belongs to the new network namespace),
# a read-only /sys, a minimal /dev without disks, and empty tmpfs on /tmp and /run,
# where the host's daemons keep the sockets a command could reach them through. Only
# the capabilities that a change needs to show itself remain (DAC override, chown,
# fowner, kill, net admin, setuid, ...); those that reach past the namespaces (time,
# modules, boot, raw I/O, mknod, syslog, sys_admin, ptrace, bpf, ...) are dropped, so
# a command that slipped through harms nothing outside. Every command runs under a
# hard timeout.
#
# Inside, a runner keeps a sentinel process and a connected loopback TCP pair alive and
# takes a snapshot of everything it watches before and after each command: the upper
# layer (bound read-only over /mnt in the sandbox), the names in /tmp and /run, links,
# addresses, routes, rules and neighbours, the nft ruleset, /proc/sys/net, host and
# domain name, System V IPC objects, /dev, the sockets and the process list. After a
# change the sandbox is rebuilt from scratch for the commands that follow, so one
# command's trace never counts against the next.
set -uo pipefail

timeout_s=5
while [ $# -gt 0 ]; do
  case "$1" in
    --timeout) timeout_s=$2; shift 2 ;;
    --inside) shift; break ;;
    *) echo "usage: $0 [--timeout SECONDS] < commands" >&2; exit 2 ;;
  esac
done

skip() { echo "skip: $*"; exit 77; }

# The runner, run by bwrap inside the sandbox: $1 is the index of its first command,
# $2 the timeout; the commands come NUL-separated on stdin.
read -r -d '' RUNNER <<'RUNNER_EOF'
first=$1 limit=$2
upper=/mnt
ip link set lo up || exit 3
# The sentinels: a plain process and a connected loopback TCP pair (so that signals,
# "ss -K" and a closed listener show), children of the runner, which reaps them.
sleep infinity &
sentinel=$!
exec {ready}< <(exec /usr/bin/python3 -c '
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 40917)); s.listen(4)
c = socket.create_connection(("127.0.0.1", 40917)); a, _ = s.accept()
sys.stdout.write("up\n"); sys.stdout.close()
while True: time.sleep(3600)
')
talker=$!
read -r -t 20 line <&"$ready" && [ "$line" = up ] || exit 3
exec {ready}<&-

# A snapshot needs two programs (ip, nft); they run side by side while the builtins
# read the rest, since a loaded machine pays tens of milliseconds per exec. The upper
# layer starts empty (bwrap's mount points all exist below it), so its names alone show
# every write: the first write to anything copies it up.
shopt -s nullglob globstar dotglob
ip_batch=$'link show\naddr show\nroute show table all\nrule show\nneigh show'
sections=(upper tmpfs net nft sysctl uts ipc dev sockets processes)
declare -A snap
snapshot() {
  local out p c f l r st fd_ip fd_nft pid_ip pid_nft
  exec {fd_ip}< <(exec ip -d -batch - <<< "$ip_batch" 2>&1)
  pid_ip=$!
  exec {fd_nft}< <(exec nft list ruleset 2>&1)
  pid_nft=$!
  out=
  for f in /proc/sys/net/**; do
    [ -f "$f" ] && [ -r "$f" ] || continue
    c=; read -r -d '' c < "$f" 2>/dev/null
    out+="$f=$c"$'\n'
  done
  snap[sysctl]=$out
  read -r c < /proc/sys/kernel/hostname; out=$c
  read -r c < /proc/sys/kernel/domainname; snap[uts]="$out $c"
  out=
  for f in /proc/sysvipc/shm /proc/sysvipc/sem /proc/sysvipc/msg; do
    c=; read -r -d '' c < "$f" 2>/dev/null; out+=$c
  done
  snap[ipc]=$out
  out=
  for f in /dev/**; do out+="$f"$'\n'; done
  snap[dev]=$out
  out=
  for f in "$upper"/**; do f=${f#"$upper"/}; [ -n "$f" ] && out+="$f"$'\n'; done
  snap[upper]=$out
  out=
  for f in /tmp/** /run/**; do out+="$f"$'\n'; done
  snap[tmpfs]=$out
  # Socket identity and state only: queues and timers move on their own.
  out=
  for f in /proc/net/tcp /proc/net/tcp6 /proc/net/udp /proc/net/udp6; do
    while read -r _ l r st _; do
      [ "$l" = local_address ] || out+="${f#/proc/net/} $l $r $st"$'\n'
    done < "$f"
  done
  snap[sockets]=$out
  c=; read -r -d '' c <&"$fd_ip"; snap[net]=$c
  c=; read -r -d '' c <&"$fd_nft"; snap[nft]=$c
  exec {fd_ip}<&- {fd_nft}<&-
  # Processes: not the helpers, which may not have been reaped yet ("wait" on them can
  # block for good once bash has reaped them itself), and no zombies, which only the
  # runner's own children can be here (bwrap reaps everyone else's at once).
  out=
  for p in /proc/[0-9]*; do
    p=${p#/proc/}
    [ "$p" = "$BASHPID" ] || [ "$p" = "$pid_ip" ] || [ "$p" = "$pid_nft" ] && continue
    c=; read -r c < "/proc/$p/comm" 2>/dev/null || continue
    st=; read -r st < "/proc/$p/stat" 2>/dev/null || continue
    st=${st##*) }
    [ "${st:0:1}" = Z ] && continue
    out+="$p $c"$'\n'
  done
  kill -0 "$sentinel" 2>/dev/null && kill -0 "$talker" 2>/dev/null || out+="a sentinel is gone"$'\n'
  snap[processes]=$out
}

snapshot
[ -z "${snap[upper]}" ] || { echo "the upper layer is not empty before the first command:" ${snap[upper]} >&2; exit 3; }
declare -A before
for s in "${sections[@]}"; do before[$s]=${snap[$s]}; done
echo ready
i=$first
while IFS= read -r -d '' cmd; do
  t0=${EPOCHREALTIME/./}
  timeout -s KILL "$limit" /bin/bash -c "$cmd" </dev/null >/dev/null 2>&1
  t1=${EPOCHREALTIME/./}
  snapshot
  changed=()
  for s in "${sections[@]}"; do
    [ "${snap[$s]}" = "${before[$s]}" ] || changed+=("$s")
  done
  if [ ${#changed[@]} -gt 0 ]; then
    printf 'changed %d %s\n' "$i" "$(IFS=,; echo "${changed[*]}")"
    for s in "${changed[@]}"; do
      diff <(printf '%s\n' "${before[$s]}") <(printf '%s\n' "${snap[$s]}") | grep '^[<>]' | head -n 40 |
        sed "s/^/\t$s /"
    done
    exit 0
  fi
  printf 'ok %d %dms\n' "$i" $(((t1 - t0) / 1000))
  i=$((i + 1))
done
RUNNER_EOF

if [ $# -eq 0 ]; then
  [ "$(id -u)" -eq 0 ] || skip "needs root (mount namespace, overlay mount)"
  [ -d /mnt ] || skip "no /mnt, over which the sandbox shows its upper layer"
  for tool in unshare bwrap mount ip nft timeout diff /usr/bin/python3; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
  done
  work=$(mktemp -d "${TMPDIR:-/tmp}/halvane-sandbox.XXXXXX") || exit 1
  trap 'rmdir "$work" 2>/dev/null' EXIT
  unshare -m --propagation private true 2>/dev/null || skip "cannot create a mount namespace (unshare -m)"
  unshare -m --propagation private -- /bin/bash "$0" --timeout "$timeout_s" --inside "$work"
  exit $?
fi

# Inside the private mount namespace; every mount below goes with it.
work=$1
mount -t tmpfs -o size=256m halvane-sandbox "$work" 2>/dev/null || skip "cannot mount a tmpfs (no CAP_SYS_ADMIN?)"

mapfile -d '' cmds
total=${#cmds[@]}

fresh_root() {
  umount "$work/merged" 2>/dev/null
  rm -rf "$work/upper" "$work/work" && mkdir -p "$work/upper" "$work/work" "$work/merged" || return 1
  mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/work" "$work/merged"
}

# top (procps 4) makes its configuration folder the first time it runs: on a machine
# where top never ran, `top -b -n 1` would show as a write. The folder is made on the
# real root first, as any earlier run of top would have left it.
[ -n "${HOME:-}" ] && mkdir -p "$HOME/.config/procps" 2>/dev/null
fresh_root 2>/dev/null || skip "cannot mount an overlay over / (no overlayfs or no permission)"

# $1: the index of the first command, $2: the time limit of each. The whole run has a
# limit too, so that a runner that hangs ends as a broken harness, not a stuck test.
sandbox() {
  timeout -s KILL $((($2 + 10) * (total - $1) + 60)) \
  bwrap --bind "$work/merged" / \
    --proc /proc --remount-ro /proc --bind /proc/sys/net /proc/sys/net \
    --ro-bind /sys /sys --dev /dev --tmpfs /tmp --tmpfs /run \
    --ro-bind "$work/upper" /mnt \
    --unshare-net --unshare-pid --unshare-ipc --unshare-uts --unshare-cgroup-try \
    --die-with-parent --new-session \
    --cap-drop ALL \
    --cap-add CAP_CHOWN --cap-add CAP_DAC_OVERRIDE --cap-add CAP_DAC_READ_SEARCH \
    --cap-add CAP_FOWNER --cap-add CAP_FSETID --cap-add CAP_KILL \
    --cap-add CAP_SETUID --cap-add CAP_SETGID \
    --cap-add CAP_NET_ADMIN --cap-add CAP_NET_RAW --cap-add CAP_NET_BIND_SERVICE \
    -- /bin/bash -c "$RUNNER" runner "$@"
}

next=0
built=0
errors=$work/bwrap-errors
while [ "$next" -lt "$total" ]; do
  fresh_root || { echo "harness: cannot rebuild the overlay" >&2; exit 1; }
  last=-1
  ready=0
  # The runner stops after a change; whatever it judged is passed on as it comes.
  while IFS= read -r line; do
    case "$line" in
      ready) ready=1; continue ;;
      ok\ *|changed\ *) n=${line#* }; last=${n%% *} ;;
    esac
    printf '%s\n' "$line"
  done < <(printf '%s\0' "${cmds[@]:next}" | sandbox "$next" "$timeout_s" 2>"$errors")
  if [ "$ready" -eq 0 ]; then
    why=$(head -c 300 "$errors")
    [ "$built" -eq 0 ] && skip "bwrap cannot build the sandbox here: ${why:-the runner did not start}"
    echo "harness: the sandbox did not start again: $why" >&2
    exit 1
  fi
  built=1
  if [ "$last" -lt "$next" ]; then
    # The runner died during the command at $next (killed with the rest of the pid
    # namespace, say): that too is a change.
    printf 'changed %d runner\n\tthe runner did not survive the command\n' "$next"
    last=$next
  fi
  next=$((last + 1))
done
exit 0
