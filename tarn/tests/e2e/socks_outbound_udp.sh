#!/usr/bin/env bash
# UDP through the "socks" outbound: a SOCKS5 UDP client -> the core's SOCKS5 inbound (UDP ASSOCIATE)
# -> "socks" outbound -> danted (UDP ASSOCIATE allowed) -> dnsmasq, which answers.
# Two namespaces joined by a veth pair: the core and the client in one, danted and dnsmasq in the
# other. The client asks for 127.0.0.1:53, where nothing listens in the core's namespace: dnsmasq sits
# on the loopback of danted's namespace, so an answer arrives only through danted's UDP relay.
source "$(dirname "$0")/lib.sh"
e2e_require_root

RUN="$TARN_BUILD_DIR/tarn/ffi/tarn-run"
[ -x "$RUN" ] || e2e_fail "missing $RUN"
e2e_require_programs danted dnsmasq python3
DANTED=$(command -v danted || echo /usr/sbin/danted)
DNSMASQ=$(command -v dnsmasq || echo /usr/sbin/dnsmasq)

# Ports are fixed: the namespaces are this run's own.
SOCKS=1080    # the core's SOCKS5 inbound
DANTE=1080    # danted
DNS=53
CORE_ADDR=10.201.0.1
PEER_ADDR=10.201.0.2

e2e_netns CORE
e2e_netns PEER
e2e_veth "$CORE" vcore "$CORE_ADDR/24" "$PEER" vpeer "$PEER_ADDR/24"

# danted as the unit tests of the outbound run it (one process, no authentication), listening on the
# veth and sending to the loopback of its namespace; it logs each association it grants.
cat >"$E2E_TMP/danted.conf" <<EOF
logoutput: stderr
internal: $PEER_ADDR port = $DANTE
external: 127.0.0.1
socksmethod: none
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: $CORE_ADDR/32 to: 0.0.0.0/0 }
socks pass { from: $CORE_ADDR/32 to: 127.0.0.0/8 command: connect udpassociate
    log: connect }
socks pass { from: 127.0.0.0/8 to: $CORE_ADDR/32 command: udpreply }
EOF
DANTE_LOG="$E2E_TMP/danted.log"
e2e_bg "$PEER" "$DANTED" -f "$E2E_TMP/danted.conf" -p "$E2E_TMP/danted.pid" -N 1 >"$DANTE_LOG" 2>&1
e2e_bg "$PEER" "$DNSMASQ" --no-daemon --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces \
    --listen-address=127.0.0.1 --port=$DNS --pid-file="$E2E_TMP/dnsmasq.pid" --address=/example.test/10.1.2.3

CONF="$E2E_TMP/tarn.conf"
cat >"$CONF" <<EOF
[General]
loglevel = trace
dns-server = 127.0.0.1
socks-interface = 127.0.0.1
socks-port = $SOCKS
[Proxy]
S5 = socks, $PEER_ADDR, $DANTE
[Rule]
FINAL, S5
EOF
LOG="$E2E_TMP/tarn.log"
e2e_bg "$CORE" env IS_ENCRYPT_CONF=false LOG_NO_COLOR=true UDP_SESSION_TIMEOUT=2 \
    UDP_SESSION_TIMEOUT_CHECK_INTERVAL=1 "$RUN" "$CONF" >"$LOG" 2>&1

e2e_wait_tcp "$PEER" "$PEER_ADDR" $DANTE
e2e_wait_tcp "$CORE" 127.0.0.1 $SOCKS
# wait_udp NS PORT: waits until something listens on the UDP port in the namespace.
wait_udp() {
    local end=$((SECONDS + 20))
    until e2e_in "$1" ss -Hlun "sport = :$2" | grep -q .; do
        [ $SECONDS -lt $end ] || e2e_fail "nothing listens on udp port $2 in $1"
        sleep 0.1
    done
}
wait_udp "$PEER" $DNS
wait_udp "$CORE" $SOCKS
# Nothing answers DNS in the core's namespace.
if e2e_in "$CORE" ss -Hlun "sport = :$DNS" | grep -q .; then e2e_fail "a DNS server runs in the core's namespace"; fi

CLIENT="$(dirname "$0")/socks5_udp_client.py"
e2e_log "dns through danted, then the idle session is swept"
# The echo port is unused: only the dns step runs.
e2e_in "$CORE" python3 "$CLIENT" $SOCKS $DNS 7 "dns,wait=$LOG=removed 1 nat sessions" ||
    { tail -30 "$LOG" >&2; tail -20 "$DANTE_LOG" >&2; e2e_fail "no DNS answer through the socks outbound"; }
grep -q "\] \[OK\] \[udp\] \[[^]]*\] \[S5\] .* 127.0.0.1:$DNS\$" "$LOG" ||
    { tail -30 "$LOG" >&2; e2e_fail "no link line for the UDP flow through S5"; }
grep -q "udp/udpassociate" "$DANTE_LOG" || { cat "$DANTE_LOG" >&2; e2e_fail "danted granted no UDP association"; }

e2e_log "ok"
