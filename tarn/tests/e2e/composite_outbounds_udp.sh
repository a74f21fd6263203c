#!/usr/bin/env bash
# UDP through chains of SOCKS5 outbounds: a SOCKS5 UDP client -> a core's SOCKS5 inbound -> a chain
# -> danted -> dnsmasq. Two namespaces joined by a veth pair: two cores and the client in one, danted
# (listening on two ports, the servers A and B) and dnsmasq in the other.
#   1. the chain [A] carries the flow: the DNS answer arrives and danted grants the association;
#   2. the chain [A, B] cannot carry it: a SOCKS5 association dials its own server, so after the first
#      hop it would leave A out. The flow fails with the chain's error naming B, and danted sees
#      nothing of it at all (no connection, no association).
source "$(dirname "$0")/lib.sh"
e2e_require_root

RUN="$TARN_BUILD_DIR/tarn/ffi/tarn-run"
[ -x "$RUN" ] || e2e_fail "missing $RUN"
e2e_require_programs danted dnsmasq python3

# Ports are fixed: the namespaces are this run's own.
CORE_ONE=1080   # the core whose outbound is the chain [A]
CORE_TWO=1081   # the core whose outbound is the chain [A, B]
A=1080          # danted's two ports
B=1081
DNS=53
CORE_ADDR=10.202.0.1
PEER_ADDR=10.202.0.2

e2e_netns CORE
e2e_netns PEER
e2e_veth "$CORE" vcore "$CORE_ADDR/24" "$PEER" vpeer "$PEER_ADDR/24"
DANTE_LOG="$E2E_TMP/danted.log"
e2e_socks_udp_peer "$PEER" "$PEER_ADDR" "$CORE_ADDR" "$DANTE_LOG" $A $B

# core NAME PORT ACTORS: a core whose only outbound is the chain of ACTORS, named NAME.
core() {
    cat > "$E2E_TMP/$1.conf" <<EOF
[General]
loglevel = info
dns-server = 127.0.0.1
socks-interface = 127.0.0.1
socks-port = $2
[Proxy]
A = socks, $PEER_ADDR, $A
B = socks, $PEER_ADDR, $B
[Proxy Group]
$1 = chain, $3
[Rule]
FINAL, $1
EOF
    e2e_bg "$CORE" env IS_ENCRYPT_CONF=false LOG_NO_COLOR=true "$RUN" "$E2E_TMP/$1.conf" > "$E2E_TMP/$1.log" 2>&1
}
core One $CORE_ONE "A"
core Two $CORE_TWO "A, B"
for port in $CORE_ONE $CORE_TWO; do
    e2e_wait_tcp "$CORE" 127.0.0.1 $port
    e2e_wait_udp "$CORE" $port
done
CLIENT="$(dirname "$0")/socks5_udp_client.py"

e2e_log "1. the chain [A] carries UDP"
e2e_in "$CORE" python3 "$CLIENT" $CORE_ONE $DNS 7 dns ||
    { tail -20 "$E2E_TMP/One.log" >&2; tail -20 "$DANTE_LOG" >&2; e2e_fail "no DNS answer through the chain [A]"; }
e2e_wait_file "$E2E_TMP/One.log" "\] \[OK\] \[udp\] \[[^]]*\] \[One\] .* 127.0.0.1:$DNS\$"
e2e_wait_file "$DANTE_LOG" "udp/udpassociate"

e2e_log "2. the chain [A, B] refuses UDP before anything reaches danted"
before=$(wc -l < "$DANTE_LOG")
e2e_in "$CORE" python3 "$CLIENT" $CORE_TWO $DNS 7 nodns ||
    { tail -20 "$E2E_TMP/Two.log" >&2; e2e_fail "the chain [A, B] answered"; }
e2e_wait_file "$E2E_TMP/Two.log" \
    "\] \[Err\] \[udp\] \[[^]]*\] \[Two\] \[failed\] \[failed\] \[actor \[B\] dials its own connection and can only be the first actor of chain \[Two\]\] 127.0.0.1:$DNS\$"
# Time for anything that was sent to show in danted's log.
sleep 1
after=$(wc -l < "$DANTE_LOG")
[ "$after" = "$before" ] || { tail -n +$((before + 1)) "$DANTE_LOG" >&2; e2e_fail "danted saw traffic of the chain [A, B]"; }

e2e_log "ok"
