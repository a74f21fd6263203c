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

# Ports are fixed: the namespaces are this run's own.
SOCKS=1080    # the core's SOCKS5 inbound
DANTE=1080    # danted
DNS=53
CORE_ADDR=10.201.0.1
PEER_ADDR=10.201.0.2

e2e_netns CORE
e2e_netns PEER
e2e_veth "$CORE" vcore "$CORE_ADDR/24" "$PEER" vpeer "$PEER_ADDR/24"
DANTE_LOG="$E2E_TMP/danted.log"
e2e_socks_udp_peer "$PEER" "$PEER_ADDR" "$CORE_ADDR" "$DANTE_LOG" $DANTE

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

e2e_wait_tcp "$CORE" 127.0.0.1 $SOCKS
e2e_wait_udp "$CORE" $SOCKS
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
