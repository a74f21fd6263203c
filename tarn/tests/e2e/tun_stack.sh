#!/usr/bin/env bash
# The TUN inbound's packet stack on a real device, inside a namespace made here: routes for a
# documentation IPv4 range and an IPv6 prefix point into the device, and a harness relays every
# accepted connection to 127.0.0.1 on the port it dialled and echoes every UDP datagram. curl over IPv4
# and IPv6 fetches small and large files byte-exact, 20 MB sent over IPv4 and IPv6 arrive byte-exact, a
# UDP query is answered from the address it was sent to, iperf3 runs 10 s with every second carrying
# data, and the harness ends cleanly on SIGTERM. (The device carries large segments both ways.)
source "$(dirname "$0")/lib.sh"
e2e_require_root

TOOL="$TARN_BUILD_DIR/tarn/tests/proxy/tun/tun_stack_tool"
[ -x "$TOOL" ] || e2e_fail "missing $TOOL"
[ -c /dev/net/tun ] || e2e_fail "no /dev/net/tun"
for p in curl iperf3 socat python3; do command -v $p >/dev/null || e2e_fail "missing $p"; done
DEV=utun240 HTTP=18080 IPERF=15201 SINK=18081
: "${TUN_STACK_IPERF_SECONDS:=10}"

e2e_netns NS
out="$E2E_TMP/tool.out"
e2e_bg "$NS" "$TOOL" $DEV 10.99.0.1 10.99.0.2 255.255.255.0 >"$out" 2>"$E2E_TMP/tool.err"
TOOL_PID=${E2E_PIDS[-1]}
e2e_wait_file "$out" "^ready $DEV\$" 10
ip -n "$NS" addr add fd00:99::1/64 dev $DEV nodad
ip -n "$NS" route add 203.0.113.0/24 dev $DEV
ip -n "$NS" -6 route add 2001:db8::/64 dev $DEV

mkdir -p "$E2E_TMP/www"
echo "hello through the stack" >"$E2E_TMP/www/hello.txt"
head -c 20000000 /dev/urandom >"$E2E_TMP/www/big.bin"
e2e_bg "$NS" python3 -m http.server --bind 127.0.0.1 --directory "$E2E_TMP/www" $HTTP >/dev/null 2>&1
e2e_bg "$NS" iperf3 -s -B 127.0.0.1 -p $IPERF >/dev/null 2>&1
e2e_wait_tcp "$NS" 127.0.0.1 $HTTP
e2e_wait_tcp "$NS" 127.0.0.1 $IPERF

for host in 203.0.113.7 '[2001:db8::7]'; do
    got=$(e2e_in "$NS" curl -sS --max-time 10 "http://$host:$HTTP/hello.txt") || e2e_fail "curl to $host failed"
    [ "$got" = "hello through the stack" ] || e2e_fail "curl to $host got: $got"
    e2e_in "$NS" curl -sS --max-time 30 -o "$E2E_TMP/big.got" "http://$host:$HTTP/big.bin" || e2e_fail "large download from $host failed"
    cmp -s "$E2E_TMP/big.got" "$E2E_TMP/www/big.bin" || e2e_fail "large download from $host differs"
    e2e_log "curl to $host: small and 20 MB files byte-exact"
done

# A sink that records the length and SHA-256 of everything each connection sent it.
e2e_bg "$NS" python3 -c '
import hashlib, socket, sys
server = socket.create_server(("127.0.0.1", int(sys.argv[1])))
while True:
    conn, _ = server.accept()
    digest, length = hashlib.sha256(), 0
    while data := conn.recv(1 << 16):
        digest.update(data)
        length += len(data)
    conn.close()
    with open(sys.argv[2], "a") as log:
        log.write("%d %s\n" % (length, digest.hexdigest()))
' $SINK "$E2E_TMP/sink.log"
e2e_wait_tcp "$NS" 127.0.0.1 $SINK
want="$(stat -c %s "$E2E_TMP/www/big.bin") $(sha256sum "$E2E_TMP/www/big.bin" | cut -d' ' -f1)"
for target in TCP4:203.0.113.7:$SINK 'TCP6:[2001:db8::7]:'$SINK; do
    : >"$E2E_TMP/sink.log"
    e2e_in "$NS" timeout 30 socat -u FILE:"$E2E_TMP/www/big.bin" "$target" || e2e_fail "upload to $target failed"
    e2e_wait_file "$E2E_TMP/sink.log" "^$want\$" 30
    e2e_log "20 MB sent to $target byte-exact"
done

for dst in 203.0.113.9 '[2001:db8::9]'; do
    got=$(echo "ping $dst" | e2e_in "$NS" timeout 5 socat -t 2 - "UDP:$dst:5353") || e2e_fail "UDP to $dst failed"
    [ "$got" = "ping $dst" ] || e2e_fail "UDP answer from $dst: $got"
done
e2e_log "UDP over IPv4 and IPv6 answered"

e2e_in "$NS" iperf3 -c 203.0.113.7 -p $IPERF -t "$TUN_STACK_IPERF_SECONDS" -J >"$E2E_TMP/iperf.json" || e2e_fail "iperf3 failed"
python3 - "$E2E_TMP/iperf.json" <<'PY' || e2e_fail "iperf3 stalled"
import json, sys
r = json.load(open(sys.argv[1]))
rates = [i["sum"]["bits_per_second"] for i in r["intervals"]]
print("iperf3 through the stack: %.2f Gbit/s, slowest second %.2f Gbit/s" % (r["end"]["sum_received"]["bits_per_second"] / 1e9, min(rates) / 1e9), file=sys.stderr)
sys.exit(0 if rates and min(rates) > 0 else 1)
PY

kill -TERM "$TOOL_PID"
end=$((SECONDS + 10))
while kill -0 "$TOOL_PID" 2>/dev/null; do
    [ $SECONDS -lt $end ] || e2e_fail "the harness still runs 10 s after SIGTERM"
    sleep 0.1
done
wait "$TOOL_PID" || e2e_fail "the harness exited with status $?"
grep -qx stopped "$out" || e2e_fail "the harness did not stop cleanly"
e2e_log "ok"
