#!/usr/bin/env bash
# Outbound sockets follow OUTBOUND_INTERFACE: a client namespace joined to a peer namespace by two veth
# pairs (c0 <-> p0, c1 <-> p1) reaches the peer's service address 198.51.100.7 through either; its
# routing table prefers c0. The peer's services answer with the address the client came from, and the
# peer's interface counters show which link carried the traffic. Names are resolved by a dnsmasq on
# the client's loopback, which the DNS client must still reach while its sockets are bound to c1.
source "$(dirname "$0")/lib.sh"
e2e_require_root

TOOL="$TARN_BUILD_DIR/tarn/tests/proxy/proxy_dial_tool"
[ -x "$TOOL" ] || e2e_fail "missing $TOOL"
SERVICE=198.51.100.7
TCP_PORT=7000
UDP_PORT=7001

e2e_netns CLIENT
e2e_netns PEER
for ns in "$CLIENT" "$PEER"; do
    # No IPv6 chatter (router solicitations) on the links, so the counters move only for our traffic.
    e2e_in "$ns" sh -c 'for f in /proc/sys/net/ipv6/conf/*/disable_ipv6; do echo 1 > "$f"; done'
done
e2e_veth "$CLIENT" c0 10.201.1.2/24 "$PEER" p0 10.201.1.1/24
e2e_veth "$CLIENT" c1 10.201.2.2/24 "$PEER" p1 10.201.2.1/24
# No ARP either: each end knows the other's link address for good. A neighbour that learned an address
# from a request probes it some 5 s after using it, and the reply would show on a counter that a later
# step reads.
# fix_neighbour NS IF ADDR OTHER_NS OTHER_IF: OTHER_NS reaches ADDR (NS's IF) through OTHER_IF.
fix_neighbour() {
    local mac
    mac=$(ip -n "$1" -br link show dev "$2" | awk '{print $3}')
    ip -n "$4" neigh replace "$3" lladdr "$mac" dev "$5" nud permanent
}
fix_neighbour "$CLIENT" c0 10.201.1.2 "$PEER" p0
fix_neighbour "$PEER" p0 10.201.1.1 "$CLIENT" c0
fix_neighbour "$CLIENT" c1 10.201.2.2 "$PEER" p1
fix_neighbour "$PEER" p1 10.201.2.1 "$CLIENT" c1
ip -n "$PEER" addr add "$SERVICE/32" dev lo
ip -n "$CLIENT" route add "$SERVICE/32" via 10.201.1.1 dev c0 metric 100
ip -n "$CLIENT" route add "$SERVICE/32" via 10.201.2.1 dev c1 metric 200

e2e_bg "$PEER" socat TCP4-LISTEN:$TCP_PORT,bind=$SERVICE,reuseaddr,fork SYSTEM:'echo $SOCAT_PEERADDR'
# The answer to a datagram: the command takes the datagram before it answers (had it ended first, the
# hand-over would fail with EPIPE, and the answer with it), and socat waits for the answer as long as it
# takes to come (-t; its default half a second passes on a loaded machine and cuts the answer off).
e2e_bg "$PEER" socat -t 30 UDP4-RECVFROM:$UDP_PORT,bind=$SERVICE,fork SYSTEM:'head -c1 >/dev/null; echo $SOCAT_PEERADDR'
e2e_bg "$CLIENT" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces \
    --listen-address=127.0.0.1 --port=53 --address=/peer.test/$SERVICE --pid-file="$E2E_TMP/dnsmasq.pid"
e2e_wait_tcp "$PEER" $SERVICE $TCP_PORT
e2e_wait_udp "$CLIENT" 53

rx() { e2e_in "$PEER" cat "/sys/class/net/$1/statistics/rx_packets"; }

# dial MODE HOST PORT [OUTBOUND_INTERFACE]: runs the tool in the client namespace, prints its output.
dial() {
    local mode=$1 host=$2 port=$3
    local env=(env -u OUTBOUND_INTERFACE)
    [ $# -ge 4 ] && env=(env "OUTBOUND_INTERFACE=$4")
    e2e_in "$CLIENT" "${env[@]}" OUTBOUND_DIAL_TIMEOUT=3 DNS_TIMEOUT=2 MAX_DNS_RETRIES=2 \
        "$TOOL" "$mode" "$host" "$port" --dns 127.0.0.1:53
}

expect_eq() { [ "$2" = "$3" ] || e2e_fail "$1: got '$2', want '$3'"; }

# 1. Without OUTBOUND_INTERFACE the routing table decides: out through c0.
got=$(dial tcp $SERVICE $TCP_PORT) || e2e_fail "default dial failed"
expect_eq "default route" "$got" 10.201.1.2

# 2. OUTBOUND_INTERFACE=c1: the connection leaves through c1 although c0 is the preferred route, and
#    the peer sees nothing at all on p0. The name is resolved through the loopback DNS server.
p0=$(rx p0)
p1=$(rx p1)
got=$(dial tcp peer.test $TCP_PORT c1) || e2e_fail "dial bound to c1 failed"
expect_eq "bound to c1" "$got" 10.201.2.2
[ "$(rx p0)" = "$p0" ] || e2e_fail "p0 received $(($(rx p0) - p0)) packets while the client was bound to c1"
[ "$(rx p1)" -gt "$p1" ] || e2e_fail "p1 received nothing"

# 3. The same for UDP through a direct outbound datagram to the name: the reply is reported as coming
#    from the name the session asked for.
p0=$(rx p0)
got=$(dial udp peer.test $UDP_PORT c1) || e2e_fail "udp bound to c1 failed"
expect_eq "udp bound to c1" "$got" "peer.test:$UDP_PORT 10.201.2.2"
[ "$(rx p0)" = "$p0" ] || e2e_fail "p0 received udp traffic while the client was bound to c1"

# 4. Entries are tried in order: an unknown interface, then c1.
got=$(dial tcp $SERVICE $TCP_PORT "nosuch0, c1") || e2e_fail "dial with a fallback entry failed"
expect_eq "fallback entry" "$got" 10.201.2.2

# 5. Only an unknown interface: the dial fails with the system's error, nothing leaves.
p0=$(rx p0)
p1=$(rx p1)
if err=$(dial tcp $SERVICE $TCP_PORT nosuch0 2>&1); then e2e_fail "dial bound to nosuch0 succeeded: $err"; fi
grep -q "all attempts failed, last error: No such device" <<<"$err" || e2e_fail "unexpected error: $err"
[ "$(rx p0)" = "$p0" ] && [ "$(rx p1)" = "$p1" ] || e2e_fail "traffic left although no entry could be bound"

e2e_log "outbound sockets follow OUTBOUND_INTERFACE"
