#!/usr/bin/env bash
# Network-conditions benchmark, all on this machine: the server in one network namespace and two
# load-test processes in two others, each namespace on a vde switch with a tap; the bots' switches
# are joined to the server's through one wirefilter each (delay and jitter), and nftables inside the
# bots' namespaces adds loss and cuts (this kernel has no netem). Half A is the one a cut hits;
# half B is the control. Delay, jitter and loss apply to both halves.
#
#   bench/wan/run.sh [--ws] [--bots N] [--seconds S] [--delay MS] [--jitter MS] [--loss PCT]
#                    [--cut S] [--cut-at S] [--reconnect] [--login] [--binary PATH] [--out DIR]
#
#   --ws          WebSocket (ws://) instead of ENet
#   --bots N      bots in each half (default 50)
#   --seconds S   how long to measure once every bot is in the world (default 60)
#   --delay MS    one-way delay of both halves' links (default 0)
#   --jitter MS   the delay varies uniformly by up to this much either way (default 0)
#   --loss PCT    datagrams lost in each direction, in per cent (default 0)
#   --cut S       cut half A's link for S seconds (every datagram either way dropped), then heal
#   --cut-at S    when the cut begins, seconds into the measured span (default 10)
#   --reconnect   the bots run with --loadtest-reconnect
#   --login       instead of a load: one bot, twice against one server (a new account, then the
#                 existing one); the time from its start to the server's "giriş yaptı" line
#   --binary PATH the talvor program (default: build/rel/talvor, built as Release when missing)
#   --out DIR     the results folder (default out/wan/<date>-<label>)
#
# Needs root (namespaces), and installs vde2 and nftables with apt-get when they are missing. It
# stops by itself and removes every namespace, switch, filter and process it made, also when
# interrupted. Namespaces are named tlvwan-*; the addresses 10.227.0.0/24 exist only inside them.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"

ws=0; bots=50; seconds=60; delay=0; jitter=0; loss=0; cut=0; cut_at=10; reconnect=0; login=0
binary=""; out=""
while [ $# -gt 0 ]; do
    case "$1" in
        --ws) ws=1; shift ;;
        --bots) bots="$2"; shift 2 ;;
        --seconds) seconds="$2"; shift 2 ;;
        --delay) delay="$2"; shift 2 ;;
        --jitter) jitter="$2"; shift 2 ;;
        --loss) loss="$2"; shift 2 ;;
        --cut) cut="$2"; shift 2 ;;
        --cut-at) cut_at="$2"; shift 2 ;;
        --reconnect) reconnect=1; shift ;;
        --login) login=1; shift ;;
        --binary) binary="$2"; shift 2 ;;
        --out) out="$2"; shift 2 ;;
        *) echo "unknown option: $1" >&2; exit 2 ;;
    esac
done
[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)" >&2; exit 1; }

if ! command -v wirefilter >/dev/null || ! command -v vde_switch >/dev/null || ! command -v nft >/dev/null; then
    apt-get install -y vde2 nftables >/dev/null
fi
if [ -z "$binary" ]; then
    binary="$root/build/rel/talvor"
    if [ ! -x "$binary" ]; then
        cmake -S "$root" -B "$root/build/rel" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTALVOR_CLIENT=OFF >/dev/null
        cmake --build "$root/build/rel" --target talvor -j4 >/dev/null
    fi
fi

transport=enet; [ "$ws" = 1 ] && transport=ws
label="$transport-d${delay}j${jitter}l${loss}"
[ "$cut" != 0 ] && label="$label-cut$cut"
[ "$reconnect" = 1 ] && label="$label-reconnect"
[ "$login" = 1 ] && label="$transport-login-d$delay"
[ -z "$out" ] && out="$root/out/wan/$(date -u +%Y%m%d-%H%M%S)-$label"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
work="$out/net"
mkdir -p "$work"

NS_SRV=tlvwan-srv; NS_A=tlvwan-a; NS_B=tlvwan-b
SRV_IP=10.227.0.1
pids=()

cleanup() {
    set +e
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    for f in "$work"/*.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null; done
    sleep 0.3
    for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
    for f in "$work"/*.pid; do [ -f "$f" ] && kill -9 "$(cat "$f")" 2>/dev/null; rm -f "$f"; done
    for ns in $NS_SRV $NS_A $NS_B; do ip netns del "$ns" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

for ns in $NS_SRV $NS_A $NS_B; do
    ip netns del "$ns" 2>/dev/null || true
    ip netns add "$ns"
    ip -n "$ns" link set lo up
done
# One switch and tap per namespace, all on one segment: server .1, half A .2, half B .3.
n=1
for ns in $NS_SRV $NS_A $NS_B; do
    tap="tlvw$n"
    ip netns exec "$ns" vde_switch -s "$work/sw$n" -t "$tap" -d -p "$work/sw$n.pid"
    for _ in $(seq 50); do ip -n "$ns" link show "$tap" >/dev/null 2>&1 && break; sleep 0.1; done
    ip -n "$ns" addr add "10.227.0.$n/24" dev "$tap"
    ip -n "$ns" link set "$tap" up
    n=$((n + 1))
done
wf_args=()
if [ "$delay" != 0 ] || [ "$jitter" != 0 ]; then wf_args+=(-d "$delay+$jitter"); fi
wirefilter -v "$work/sw2:$work/sw1" "${wf_args[@]}" --daemon --pidfile "$work/wf2.pid"
wirefilter -v "$work/sw3:$work/sw1" "${wf_args[@]}" --daemon --pidfile "$work/wf3.pid"

# Loss and cuts: a table of our own in each bots' namespace; a cut is one more rule in the
# "cut" chains, removed to heal.
for ns in $NS_A $NS_B; do
    ip netns exec "$ns" nft -f - <<EOF
table inet tlvwan {
    chain in { type filter hook input priority 0; policy accept; }
    chain out { type filter hook output priority 0; policy accept; }
}
EOF
    if [ "$loss" != 0 ]; then
        ip netns exec "$ns" nft add rule inet tlvwan in ip saddr $SRV_IP numgen random mod 1000 '<' "$(python3 -c "print(round($loss * 10))")" drop
        ip netns exec "$ns" nft add rule inet tlvwan out ip daddr $SRV_IP numgen random mod 1000 '<' "$(python3 -c "print(round($loss * 10))")" drop
    fi
done
cut_link() {
    ip netns exec $NS_A nft insert rule inet tlvwan in ip saddr $SRV_IP drop
    ip netns exec $NS_A nft insert rule inet tlvwan out ip daddr $SRV_IP drop
}
heal_link() {
    for chain in in out; do
        handle="$(ip netns exec $NS_A nft -a list chain inet tlvwan $chain | awk '/ drop # handle / && !/numgen/ {print $NF; exit}')"
        [ -n "$handle" ] && ip netns exec $NS_A nft delete rule inet tlvwan $chain handle "$handle"
    done
}

stamp() { while IFS= read -r line; do printf '%s %s\n' "$(date +%s.%N)" "$line"; done; }

export XDG_DATA_HOME="$out/data"
mkdir -p "$XDG_DATA_HOME"
unset TLV_API_URL TLV_API_TOKEN DISPLAY WAYLAND_DISPLAY
if [ "$ws" = 1 ]; then
    port=8080; server_args=(--server --ws "--port=$port"); address="ws://$SRV_IP:$port"
else
    port=7777; server_args=(--server "--port=$port"); address="$SRV_IP"
fi
start_server() {
    ip netns exec $NS_SRV "$binary" "${server_args[@]}" > >(stamp >>"$out/server.log") 2>>"$out/server.err" &
    server_pid=$!
    pids+=("$server_pid")
    for _ in $(seq 100); do grep -q "dinleniyor" "$out/server.log" 2>/dev/null && return; sleep 0.1; done
    echo "the server did not start" >&2; cat "$out/server.err" >&2; exit 1
}
# start_bots NS COUNT FIRST LOG [extra args]
start_bots() {
    local ns="$1" count="$2" first="$3" log="$4"; shift 4
    ip netns exec "$ns" env TLV_LOADTEST_FIRST_BOT="$first" "$binary" --client "--loadtest=$count" \
        "--address=$address" "--port=$port" "$@" > >(stamp >>"$log") 2>&1 &
    last_pid=$!
    pids+=("$last_pid")
}
stop() { kill -INT "$1" 2>/dev/null || true; for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done; kill -9 "$1" 2>/dev/null || true; }

{
    echo "binary:    $binary (worktree at $(cd "$root" && git rev-parse --short HEAD 2>/dev/null || echo -))"
    echo "transport: $transport; link each way: delay ${delay} ms ± ${jitter} ms, loss ${loss} %"
    echo "load:      $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
} >"$out/summary.txt"

if [ "$login" = 1 ]; then
    start_server
    for run in 1 2; do
        before="$(date +%s.%N)"
        start_bots $NS_A 1 1 "$out/login$run.log"
        bot=$last_pid
        for _ in $(seq 300); do grep -q "giriş yaptı" <(sed -n "/^${before%.*}/,\$p" "$out/server.log") 2>/dev/null && break; sleep 0.05; done
        entered="$(awk -v t="$before" '$1 >= t && / giriş yaptı/ {print $1; exit}' "$out/server.log")"
        sleep 5.5  # the bot's first report, with its own login time
        stop "$bot"
        what="new account"; [ "$run" = 2 ] && what="existing account"
        if [ -n "$entered" ]; then
            echo "login $run ($what): $(python3 -c "print(f'{$entered - $before:.2f}')") s from the process start to the server's entry line" >>"$out/summary.txt"
        else
            echo "login $run ($what): no entry" >>"$out/summary.txt"
        fi
        grep -h "giriş [0-9]" "$out/login$run.log" | head -1 | sed 's/^[0-9.]* /  the bot: /' >>"$out/summary.txt" || true
        sleep 1
    done
    stop "$server_pid"
    cat "$out/summary.txt"
    exit 0
fi

start_server
extra=(); [ "$reconnect" = 1 ] && extra+=(--loadtest-reconnect)
start_bots $NS_A "$bots" 1 "$out/bots_a.log" "${extra[@]}"; bots_a=$last_pid
start_bots $NS_B "$bots" $((bots + 1)) "$out/bots_b.log" "${extra[@]}"; bots_b=$last_pid
# Every bot in the world: both halves report all of theirs online.
all_in() { grep -q "çevrimiçi $bots/$bots" "$out/bots_a.log" 2>/dev/null && grep -q "çevrimiçi $bots/$bots" "$out/bots_b.log" 2>/dev/null; }
for _ in $(seq 1200); do all_in && break; sleep 0.1; done
all_in || { echo "not every bot got in" >&2; tail -3 "$out/bots_a.log" "$out/bots_b.log" >&2; exit 1; }
t0="$(date +%s.%N)"
echo "measured from $t0 (every bot in the world) for $seconds s" >>"$out/summary.txt"
cut_start=""; heal_at=""
if [ "$cut" != 0 ]; then
    sleep "$cut_at"
    cut_start="$(date +%s.%N)"; cut_link
    sleep "$cut"
    heal_link; heal_at="$(date +%s.%N)"
    echo "cut of half A: $cut_start to $heal_at" >>"$out/summary.txt"
    rest="$(python3 -c "print(max(0.0, $seconds - $cut_at - $cut))")"
    sleep "$rest"
else
    sleep "$seconds"
fi
t1="$(date +%s.%N)"
stop "$bots_a"; stop "$bots_b"
sleep 1
stop "$server_pid"

python3 "$here/summarize.py" --t0 "$t0" --t1 "$t1" --bots "$bots" ${cut_start:+--cut-start "$cut_start"} \
    ${heal_at:+--heal "$heal_at"} --data "$XDG_DATA_HOME" "$out/bots_a.log" "$out/bots_b.log" "$out/server.log" \
    >>"$out/summary.txt"
cat "$out/summary.txt"
