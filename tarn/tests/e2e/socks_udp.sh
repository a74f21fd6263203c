#!/usr/bin/env bash
# UDP through the SOCKS5 inbound as a client uses it: tarn-run opens a SOCKS5 inbound on loopback and
# sends everything to the direct outbound; a small SOCKS5 UDP client (python, below) associates and
#   - asks dnsmasq for a name and gets its answer, framed with dnsmasq's address;
#   - gets its datagrams back byte-exact from a socat UDP echo, by address and by a [Host] name;
#   - sends a datagram to a name holding a forged log line: it is lost, the line stays escaped in the
#     log, and the session goes on;
#   - sees its session swept once idle (UDP_SESSION_TIMEOUT=2) and a new one start with its next datagram;
#   - is not served any more once its control connection is closed.
# Then SIGTERM ends the process cleanly with a UDP session still open.
# Arguments after the script name go to tarn-run (e.g. --threads 4 for a runtime on a pool).
source "$(dirname "$0")/lib.sh"
e2e_require_root

RUN="$TARN_BUILD_DIR/tarn/ffi/tarn-run"
[ -x "$RUN" ] || e2e_fail "missing $RUN"
TARN_ARGS=("$@")

# Ports are fixed: the namespace is this run's own.
SOCKS=1080
DNS=53
ECHO=7

e2e_netns NS

CONF="$E2E_TMP/tarn.conf"
cat >"$CONF" <<EOF
[General]
loglevel = trace
dns-server = 127.0.0.1
socks-interface = 127.0.0.1
socks-port = $SOCKS
[Proxy]
Direct = direct
[Rule]
FINAL, Direct
[Host]
echo.test = 127.0.0.1
EOF

LOG="$E2E_TMP/tarn.log"
e2e_bg "$NS" dnsmasq --no-daemon --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces \
    --listen-address=127.0.0.1 --port=$DNS --pid-file="$E2E_TMP/dnsmasq.pid" --address=/example.test/10.1.2.3
e2e_bg "$NS" socat UDP4-RECVFROM:$ECHO,bind=127.0.0.1,fork PIPE
e2e_bg "$NS" env IS_ENCRYPT_CONF=false UDP_SESSION_TIMEOUT=2 UDP_SESSION_TIMEOUT_CHECK_INTERVAL=1 \
    "$RUN" "${TARN_ARGS[@]}" "$CONF" >"$LOG" 2>&1
TARN_PID=${E2E_PIDS[-1]}
e2e_wait_tcp "$NS" 127.0.0.1 $SOCKS
e2e_wait_udp "$NS" $DNS
e2e_wait_udp "$NS" $ECHO
e2e_wait_udp "$NS" $SOCKS

CLIENT="$(dirname "$0")/socks5_udp_client.py"

e2e_log "dns, echo, sweep"
ADDR_FILE="$E2E_TMP/client.addr"
e2e_in "$NS" python3 "$CLIENT" $SOCKS $DNS $ECHO \
    "dns,echo,forge,wait=$LOG=Failed to send uplink packets,echo,wait=$LOG=removed 1 nat sessions,echo,close,refused" \
    "$ADDR_FILE" || { tail -30 "$LOG" >&2; e2e_fail "the SOCKS5 UDP client failed"; }
CLIENT_ADDR=$(cat "$ADDR_FILE")
grep -q '^\[2001-01-01 00:00:00\]\[ERROR\] forged' "$LOG" && e2e_fail "a name from the client forged a log line"
grep -q $'\x1b' "$LOG" && e2e_fail "an escape sequence from the client reached the log"
grep -qF "Failed to send uplink packets on session $CLIENT_ADDR to x\\x0a[2001-01-01 00:00:00][ERROR] forged\\x0d\\x1b[2K:$ECHO: " "$LOG" ||
    e2e_fail "no escaped line for the lost datagram"
grep -q "\[DEBUG\] added udp session $CLIENT_ADDR -> 127.0.0.1:$DNS (1)" "$LOG" || e2e_fail "no session added"
grep -q "\[DEBUG\] udp session $CLIENT_ADDR ended" "$LOG" || e2e_fail "the idle session was not swept"
[ "$(grep -c "added udp session $CLIENT_ADDR -> " "$LOG")" -eq 2 ] ||
    e2e_fail "the datagram after the sweep did not start a new session"
grep -q "\] \[OK\] \[udp\] \[[^]]*\] \[Direct\] \[[0-9]*ms\] \[[0-9]*ms\] \[0.00byte\] 127.0.0.1:$DNS\$" "$LOG" ||
    e2e_fail "no link line for the UDP flow"
grep -q "dropped a datagram from $CLIENT_ADDR without a udp association" "$LOG" ||
    e2e_fail "a datagram after the association ended was not dropped"

# SIGTERM with a session open: the process ends by itself with status 0.
e2e_log "SIGTERM with an open session"
rm -f "$ADDR_FILE"
e2e_bg "$NS" python3 "$CLIENT" $SOCKS $DNS $ECHO "echo,hold" "$ADDR_FILE"
end=$((SECONDS + 20))
until [ -s "$ADDR_FILE" ] && grep -q "added udp session $(cat "$ADDR_FILE") " "$LOG"; do
    [ $SECONDS -lt $end ] || e2e_fail "the second client did not start a session"
    sleep 0.1
done
e2e_stop_core "$TARN_PID" "$LOG"
e2e_log "SOCKS5 UDP to direct works (tarn-run ${TARN_ARGS[*]:-single-threaded})"
