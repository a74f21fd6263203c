#!/usr/bin/env bash
# The automatic TUN route set-up and its restore, run by a small program inside a namespace built like
# a machine: eth0 (a veth whose peer, in a second namespace, is the gateway) carries the default route,
# the program owns a TUN device. Every change happens inside namespaces made here.
source "$(dirname "$0")/lib.sh"
e2e_require_root

TOOL="$TARN_BUILD_DIR/tarn/tests/sys/sys_route_tool"
[ -x "$TOOL" ] || e2e_fail "missing $TOOL"
TUN=utun233
ECHO_PORT=17070

# make_world HOST_VAR GW_VAR: a host namespace with eth0 10.77.0.2/24 (and fd77::2/64) joined to a
# gateway namespace holding 10.77.0.1, fd77::1 and fe80::1, and behind it the "outside" addresses
# 198.51.100.1 and 2001:db8:ff::1, each answering "pong" on ECHO_PORT.
make_world() {
    local hv=$1 gv=$2
    e2e_netns "$hv"
    e2e_netns "$gv"
    local h=${!hv} g=${!gv}
    e2e_veth "$h" eth0 10.77.0.2/24 "$g" gw0 10.77.0.1/24
    ip -n "$h" -6 addr add fd77::2/64 dev eth0 nodad
    ip -n "$g" -6 addr add fd77::1/64 dev gw0 nodad
    ip -n "$g" -6 addr add fe80::1/64 dev gw0 nodad
    ip -n "$g" addr add 198.51.100.1/32 dev lo
    ip -n "$g" -6 addr add 2001:db8:ff::1/128 dev lo
    e2e_in "$h" sh -c 'echo 0 > /proc/sys/net/ipv4/ip_forward; echo 0 > /proc/sys/net/ipv6/conf/all/forwarding'
    # The clients end their sending side at once: -t lets the answer come after that however long it
    # takes (socat's default of half a second passes on a loaded machine).
    e2e_bg "$g" socat -t 30 TCP4-LISTEN:$ECHO_PORT,bind=198.51.100.1,reuseaddr,fork SYSTEM:'echo pong'
    e2e_bg "$g" socat -t 30 TCP6-LISTEN:$ECHO_PORT,bind=[2001:db8:ff::1],reuseaddr,fork SYSTEM:'echo pong'
    e2e_wait_tcp "$g" 198.51.100.1 $ECHO_PORT
}

# The routing tables and forwarding switches of a namespace.
snapshot() {
    local ns=$1
    ip -n "$ns" -j -4 route show table main
    echo
    ip -n "$ns" -j -6 route show table main
    echo
    e2e_in "$ns" cat /proc/sys/net/ipv4/ip_forward /proc/sys/net/ipv6/conf/all/forwarding
}
defaults() { ip -n "$1" -j "$2" route show table main default; }
forwarding() { e2e_in "$1" cat "$2"; }

# A connection bound to eth0 (SO_BINDTODEVICE, as the core's outbound sockets are) reaches the outside.
# The time limits of the clients here only end a hang: the answer may be slow on a loaded machine.
bound_reaches() {
    local ns=$1 target=$2 got
    got=$(e2e_in "$ns" socat -t 30 -T 30 - "$target:$ECHO_PORT,so-bindtodevice=eth0,connect-timeout=30" </dev/null) ||
        e2e_fail "bound connection to $target failed in $ns"
    [ "$got" = pong ] || e2e_fail "bound connection to $target got '$got'"
}

expect_route() {
    local what=$1 pattern=$2; shift 2
    local out
    out=$("$@" 2>&1) || true
    grep -qE "$pattern" <<<"$out" || e2e_fail "$what: '$out' does not match '$pattern'"
}

# start_tool NS LOG [VAR=value...]: runs the program in NS with the options given, until "ready".
start_tool() {
    local ns=$1 log=$2; shift 2
    local ctl="$log.ctl"
    mkfifo "$ctl"
    exec {TOOL_CTL}<>"$ctl"
    ip netns exec "$ns" env "$@" "$TOOL" <"$ctl" >"$log" 2>&1 &
    TOOL_PID=$!
    E2E_PIDS+=("$TOOL_PID")
    e2e_wait_file "$log" '^ready$' 20
}

# finish_tool LOG: lets the program close its device and restore, and waits for it.
finish_tool() {
    local log=$1
    echo go >&"$TOOL_CTL"
    wait "$TOOL_PID" || { cat "$log" >&2; e2e_fail "route tool failed"; }
    exec {TOOL_CTL}>&-
    grep -q '^restored$' "$log" || e2e_fail "route tool did not restore"
}

# ---- IPv4: the default route moves into the device, bound sockets still leave through eth0 --------
e2e_log "ipv4 set-up and restore"
make_world H1 G1
ip -n "$H1" route add default via 10.77.0.1 dev eth0 proto static metric 100 src 10.77.0.2 mtu 1400
# A second way out, less preferred; the set-up leaves it alone.
e2e_veth "$H1" eth1 10.78.0.2/24 "$G1" gw1 10.78.0.1/24
ip -n "$H1" route add default via 10.78.0.1 dev eth1 metric 300
before=$(snapshot "$H1")
start_tool "$H1" "$E2E_TMP/v4.log"
grep -q "^recorded interface=eth0 ipv4_gateway=10.77.0.1 ipv6_gateway= ipv4_forwarding=0" "$E2E_TMP/v4.log" ||
    e2e_fail "wrong record: $(grep recorded "$E2E_TMP/v4.log")"
expect_route "unbound traffic" "dev $TUN" ip -n "$H1" route get 192.0.2.9
expect_route "traffic bound to eth0" "via 10.77.0.1 dev eth0" ip -n "$H1" route get 192.0.2.9 oif eth0
expect_route "tun address" "inet 240.255.0.2/24" ip -n "$H1" -4 addr show dev "$TUN"
expect_route "kept copy" "default via 10.77.0.1 dev eth0 proto static src 10.77.0.2 metric 301 mtu 1400" \
    ip -n "$H1" -4 route show default
bound_reaches "$H1" TCP4:198.51.100.1
[ "$(forwarding "$H1" /proc/sys/net/ipv4/ip_forward)" = 0 ] || e2e_fail "forwarding changed without GATEWAY_MODE"
finish_tool "$E2E_TMP/v4.log"
after=$(snapshot "$H1")
[ "$after" = "$before" ] || e2e_fail "restore differs: before=$before after=$after"

# ---- GATEWAY_MODE turns forwarding on only when it was off -----------------------------------------
e2e_log "gateway mode"
make_world H2 G2
ip -n "$H2" route add default via 10.77.0.1 dev eth0
before=$(snapshot "$H2")
start_tool "$H2" "$E2E_TMP/gw.log" GATEWAY_MODE=true
[ "$(forwarding "$H2" /proc/sys/net/ipv4/ip_forward)" = 1 ] || e2e_fail "forwarding not turned on"
finish_tool "$E2E_TMP/gw.log"
[ "$(snapshot "$H2")" = "$before" ] || e2e_fail "forwarding or routes not restored"

e2e_in "$H2" sh -c 'echo 1 > /proc/sys/net/ipv4/ip_forward'
before=$(snapshot "$H2")
start_tool "$H2" "$E2E_TMP/gw-on.log" GATEWAY_MODE=true
[ "$(forwarding "$H2" /proc/sys/net/ipv4/ip_forward)" = 1 ] || e2e_fail "forwarding switched off"
finish_tool "$E2E_TMP/gw-on.log"
[ "$(snapshot "$H2")" = "$before" ] || e2e_fail "a machine that forwarded stopped forwarding"

# ---- IPv6 with a link-local gateway ------------------------------------------------------------------
e2e_log "ipv6 set-up and restore"
make_world H3 G3
ip -n "$H3" route add default via 10.77.0.1 dev eth0
ip -n "$H3" -6 route add default via fe80::1 dev eth0 metric 1024 pref high
before=$(snapshot "$H3")
start_tool "$H3" "$E2E_TMP/v6.log" ENABLE_IPV6=true GATEWAY_MODE=true
grep -q "^recorded interface=eth0 ipv4_gateway=10.77.0.1 ipv6_gateway=fe80::1 ipv4_forwarding=0 ipv6_forwarding=0" \
    "$E2E_TMP/v6.log" || e2e_fail "wrong record: $(grep recorded "$E2E_TMP/v6.log")"
expect_route "unbound ipv6 traffic" "dev $TUN" ip -n "$H3" -6 route get 2001:db8::9
expect_route "ipv6 traffic bound to eth0" "via fe80::1 dev eth0" ip -n "$H3" -6 route get 2001:db8::9 oif eth0
expect_route "tun ipv6 address" "inet6 2001:2::2/64" ip -n "$H3" -6 addr show dev "$TUN"
expect_route "unbound ipv4 traffic" "dev $TUN" ip -n "$H3" route get 192.0.2.9
bound_reaches "$H3" "TCP6:[2001:db8:ff::1]"
bound_reaches "$H3" "TCP4:198.51.100.1"
[ "$(forwarding "$H3" /proc/sys/net/ipv6/conf/all/forwarding)" = 1 ] || e2e_fail "ipv6 forwarding not turned on"
finish_tool "$E2E_TMP/v6.log"
after=$(snapshot "$H3")
[ "$after" = "$before" ] || e2e_fail "ipv6 restore differs: before=$before after=$after"

# ---- The route into the device cannot be added: the old default stays -------------------------------
e2e_log "failed route through the device"
make_world H4 G4
ip -n "$H4" route add default via 10.77.0.1 dev eth0 metric 20
before=$(snapshot "$H4")
before_defaults=$(defaults "$H4" -4)
# A gateway outside the device's subnet: the kernel refuses the route.
start_tool "$H4" "$E2E_TMP/fail.log" DEFAULT_TUN_IPV4_GW=10.99.0.1
[ "$(defaults "$H4" -4)" = "$before_defaults" ] || e2e_fail "default routes changed: $(defaults "$H4" -4)"
grep -q "set the ipv4 default route through $TUN failed: .*exit status" "$E2E_TMP/fail.log" ||
    e2e_fail "failure not logged: $(cat "$E2E_TMP/fail.log")"
bound_reaches "$H4" TCP4:198.51.100.1
finish_tool "$E2E_TMP/fail.log"
[ "$(snapshot "$H4")" = "$before" ] || e2e_fail "table changed after a failed set-up"

# An address option that does not parse skips its step; the route step then fails the same way.
start_tool "$H4" "$E2E_TMP/badaddr.log" DEFAULT_TUN_IPV4_ADDR=240.255.0.300
grep -q "DEFAULT_TUN_IPV4_ADDR is no IPv4 address" "$E2E_TMP/badaddr.log" || e2e_fail "bad address not reported"
[ "$(defaults "$H4" -4)" = "$before_defaults" ] || e2e_fail "default routes changed without a tun address"
finish_tool "$E2E_TMP/badaddr.log"
[ "$(snapshot "$H4")" = "$before" ] || e2e_fail "table changed after a skipped address"

# ---- The process dies after the set-up: the namespace keeps a default route -------------------------
e2e_log "killed after set-up"
make_world H5 G5
ip -n "$H5" route add default via 10.77.0.1 dev eth0
start_tool "$H5" "$E2E_TMP/kill.log"
expect_route "unbound traffic" "dev $TUN" ip -n "$H5" route get 192.0.2.9
kill -9 "$TOOL_PID"
wait "$TOOL_PID" 2>/dev/null || true
exec {TOOL_CTL}>&-
ip -n "$H5" link show "$TUN" >/dev/null 2>&1 && e2e_fail "device outlived its process"
expect_route "after the kill" "via 10.77.0.1 dev eth0" ip -n "$H5" route get 192.0.2.9
bound_reaches "$H5" TCP4:198.51.100.1
e2e_in "$H5" socat -t 30 -T 30 - "TCP4:198.51.100.1:$ECHO_PORT,connect-timeout=30" </dev/null | grep -q pong ||
    e2e_fail "unbound traffic has no way out after the kill"

# ---- No default route: nothing is changed -------------------------------------------------------------
e2e_log "no default route"
make_world H6 G6
before=$(snapshot "$H6")
start_tool "$H6" "$E2E_TMP/none.log" GATEWAY_MODE=true
[ "$(snapshot "$H6")" = "$before" ] || e2e_fail "set-up changed a machine without a default route"
finish_tool "$E2E_TMP/none.log"
[ "$(snapshot "$H6")" = "$before" ] || e2e_fail "restore changed a machine without a default route"

e2e_log "ok"
