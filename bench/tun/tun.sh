#!/usr/bin/env bash
# As root: the TUN inbound's packet stack against the kernel, in a namespace made here. iperf3 runs
# single-stream uploads and downloads to 127.0.0.1 directly and through the device (a documentation
# address routed into the device, relayed by the stack harness to 127.0.0.1), interleaved, and prints
# the throughputs and their ratio; then 1000 idle connections are opened through the device and the
# harness's memory growth per connection is printed.
#
#   bench/tun/tun.sh [BUILD_DIR] [SECONDS] [ROUNDS]
set -euo pipefail
BUILD=${1:-build}
SECS=${2:-5}
ROUNDS=${3:-3}
TOOL="$BUILD/tarn/tests/proxy/tun/tun_stack_tool"
[ "$(id -u)" -eq 0 ] || { echo "needs root" >&2; exit 1; }
[ -x "$TOOL" ] || { echo "missing $TOOL (build tun_stack_tool)" >&2; exit 1; }
NS="tarn-bench-tun-$$"
TMP=$(mktemp -d)
PIDS=()
cleanup() {
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in $(ip netns pids "$NS" 2>/dev/null); do kill -9 "$p" 2>/dev/null || true; done
    ip netns delete "$NS" 2>/dev/null || true
    rm -rf "$TMP"
}
trap cleanup EXIT
ip netns add "$NS"
ip -n "$NS" link set lo up
in_ns() { ip netns exec "$NS" "$@"; }

ip netns exec "$NS" "$TOOL" utun241 10.98.0.1 10.98.0.2 255.255.255.0 >"$TMP/tool.out" 2>/dev/null &
TOOL_PID=$!
PIDS+=($TOOL_PID)
for _ in $(seq 50); do grep -q ready "$TMP/tool.out" 2>/dev/null && break; sleep 0.1; done
ip -n "$NS" route add 203.0.113.0/24 dev utun241
ip netns exec "$NS" iperf3 -s -B 127.0.0.1 -p 15202 >/dev/null 2>&1 &
PIDS+=($!)
sleep 0.5

rate() {  # rate HOST [-R]
    in_ns iperf3 -c "$1" -p 15202 -t "$SECS" -J ${2:-} | python3 -c 'import json,sys; print(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e9)'
}
for dir in "" -R; do
    d=0 t=0
    for _ in $(seq "$ROUNDS"); do
        d=$(python3 -c "print($d + $(rate 127.0.0.1 $dir))")
        t=$(python3 -c "print($t + $(rate 203.0.113.7 $dir))")
    done
    python3 -c "d=$d/$ROUNDS; t=$t/$ROUNDS; print('%-9s direct %.2f Gbit/s, through the stack %.2f Gbit/s, ratio %.3f' % ('${dir:-upload}'.replace('-R','download'), d, t, t/d))"
done

# 1000 idle connections through the device, held open while the harness's memory is read.
ip netns exec "$NS" python3 -m http.server --bind 127.0.0.1 15203 >/dev/null 2>&1 &
PIDS+=($!)
sleep 0.5
rss() { awk '/VmRSS/ {print $2}' "/proc/$TOOL_PID/status"; }
before=$(rss)
in_ns python3 - "$TOOL_PID" "$before" <<'PY'
import socket, sys, time
pid, before = sys.argv[1], int(sys.argv[2])
conns = []
for i in range(1000):
    s = socket.create_connection(("203.0.113.%d" % (1 + i % 200), 15203), timeout=10)
    conns.append(s)
time.sleep(1)
after = int([l.split()[1] for l in open("/proc/%s/status" % pid) if l.startswith("VmRSS")][0])
print("1000 idle connections: harness RSS %d KiB -> %d KiB, %.1f KiB per connection (relay buffers included)" % (before, after, (after - before) / 1000))
PY
