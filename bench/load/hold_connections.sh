#!/usr/bin/env bash
# Memory and robustness under many connections: one tarn-run (SOCKS5 inbound, direct outbound) in a
# network namespace of its own (root needed) relays connections to a local echo server.
#   round 1: N connections are opened and held idle at once;
#   round 2: on the same core, N connections are opened again and held, then all of them carry BYTES
#            both ways at once (echoed and checked).
# For each round it prints the connections that failed and tarn-run's resident memory per held
# connection (the growth of VmRSS over the core's idle size, divided by N). With --microsocks the same
# rounds run through microsocks (one thread per connection) for comparison.
#
#   bench/load/hold_connections.sh [--connections N] [--bytes BYTES] [--threads T] [--microsocks]
#
# The build directory is TARN_BUILD_DIR (default: build/ of this checkout).
set -euo pipefail

CONNECTIONS=10000
BYTES=16384
THREADS=0
MICROSOCKS=0
while [ $# -gt 0 ]; do
    case $1 in
    --connections) CONNECTIONS=$2; shift 2 ;;
    --bytes) BYTES=$2; shift 2 ;;
    --threads) THREADS=$2; shift 2 ;;
    --microsocks) MICROSOCKS=1; shift ;;
    *) echo "usage: $0 [--connections N] [--bytes BYTES] [--threads T] [--microsocks]" >&2; exit 2 ;;
    esac
done

source "$(dirname "$0")/../lib.sh"
bench_need "$RUN"
[ $MICROSOCKS -eq 0 ] || bench_need microsocks

# The proxy holds two descriptors per connection (the client's and the server's side): raise the
# limit as far as the hard limit allows, and hold fewer connections when even that is too low.
ulimit -n "$(ulimit -Hn)"
max=$((($(ulimit -n) - 64) / 2))
if [ "$CONNECTIONS" -gt "$max" ]; then
    e2e_log "the descriptor limit ($(ulimit -n)) allows $max connections through the proxy, not $CONNECTIONS"
    CONNECTIONS=$max
fi

ECHO=8080
TARN=1080
MICRO=1081
e2e_netns NS
e2e_in "$NS" sysctl -qw net.ipv4.ip_local_port_range="1024 65000"

CONF="$E2E_TMP/tarn.conf"
bench_socks_conf "$CONF" $TARN "Direct = direct"
run_args=()
[ "$THREADS" -gt 0 ] && run_args=(--threads "$THREADS")

# client.py PROXY_PORT N BYTES PID ECHO_PORT: one round; prints "failed=F rss_kib=R" with the proxy's VmRSS
# while every connection of the round is held.
cat >"$E2E_TMP/client.py" <<'PY'
import os, selectors, sys, socks5_tcp
port, n, nbytes, pid, echo = (int(a) for a in sys.argv[1:6])
payload = os.urandom(nbytes) if nbytes else b""
held, failed = [], 0
for i in range(n):
    try:
        held.append(socks5_tcp.connect(port, "127.0.0.1", echo, timeout=30))
    except Exception as e:
        failed += 1
        if failed <= 5:
            print("connection %d: %s" % (i, e), file=sys.stderr)
if payload:
    # Every held connection carries the payload at once, each echo is read back and compared.
    sel = selectors.DefaultSelector()
    got = {}
    for s in held:
        s.setblocking(False)
        sel.register(s, selectors.EVENT_WRITE, 0)
        got[s] = bytearray()
    waiting = len(held)
    while waiting:
        events = sel.select(timeout=60)
        if not events:
            break
        for key, mask in events:
            s = key.fileobj
            if mask & selectors.EVENT_WRITE:
                sent = key.data + s.send(payload[key.data:])
                if sent == len(payload):
                    sel.modify(s, selectors.EVENT_READ, sent)
                else:
                    sel.modify(s, selectors.EVENT_WRITE, sent)
                continue
            chunk = s.recv(65536)
            got[s] += chunk
            if not chunk or len(got[s]) >= len(payload):
                sel.unregister(s)
                waiting -= 1
    failed += sum(1 for s in held if bytes(got[s]) != payload)
def rss(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
print("failed=%d rss_kib=%d" % (failed, rss(pid)))
for s in held:
    s.close()
PY

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# rounds NAME PORT PID: both rounds through one proxy; prints a table row per round.
rounds() {
    local name=$1 port=$2 pid=$3 base out failed rss
    sleep 1
    base=$(rss_kib "$pid")
    for round in idle data; do
        local nbytes=0
        [ $round = data ] && nbytes=$BYTES
        e2e_log "$name, round \"$round\": $CONNECTIONS connections"
        out=$(e2e_in "$NS" env PYTHONPATH="$SRC/tarn/tests/e2e" python3 "$E2E_TMP/client.py" "$port" \
            "$CONNECTIONS" "$nbytes" "$pid" $ECHO)
        failed=${out#failed=}; failed=${failed%% *}
        rss=${out##*rss_kib=}
        printf '%-12s %-6s %10s %10s %14s %16s\n' "$name" "$round" "$CONNECTIONS" "$failed" "$((rss / 1024))" \
            "$(awk -v r="$rss" -v b="$base" -v n="$CONNECTIONS" 'BEGIN { printf "%.1f", (r - b) * 1024 / n / 1024 }')"
        # Let the proxy see every close before the next round.
        sleep 2
    done
}

e2e_bg "$NS" python3 "$SRC/tarn/tests/e2e/echo_server.py" $ECHO
e2e_bg "$NS" env IS_ENCRYPT_CONF=false "$RUN" "${run_args[@]}" "$CONF" >"$E2E_TMP/tarn.log" 2>&1
TARN_PID=${E2E_PIDS[-1]}
e2e_wait_tcp "$NS" 127.0.0.1 $ECHO
e2e_wait_tcp "$NS" 127.0.0.1 $TARN
# ip netns exec replaces itself with the program: the pid is the proxy's own.

echo
printf '%-12s %-6s %10s %10s %14s %16s\n' "proxy" "round" "held" "failed" "RSS MiB" "KiB/connection"
rounds tarn-run $TARN "$TARN_PID"
if [ $MICROSOCKS -eq 1 ]; then
    e2e_bg "$NS" microsocks -i 127.0.0.1 -p $MICRO >/dev/null 2>&1
    e2e_wait_tcp "$NS" 127.0.0.1 $MICRO
    rounds microsocks $MICRO "${E2E_PIDS[-1]}"
fi
if grep -q "Address already in use" "$E2E_TMP/tarn.log"; then
    e2e_log "tarn-run ran out of local ports:"
    grep -m3 "Address already in use" "$E2E_TMP/tarn.log" >&2
fi
