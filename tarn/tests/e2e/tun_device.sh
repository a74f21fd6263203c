#!/usr/bin/env bash
# The TUN device of the core's TUN inbound, inside a namespace made here: the automatic device gets its
# address, peer, netmask, MTU and flags; a ping routed into a device is read back as one IPv4 packet;
# UDP datagrams written into the device over IPv4 and IPv6 reach sockets of the namespace, for a device
# the core creates (no packet information) and for a descriptor handed over with and without it.
source "$(dirname "$0")/lib.sh"
e2e_require_root
e2e_require_programs socat ping ss python3

TOOL="$TARN_BUILD_DIR/tarn/tests/proxy/tun/proxy_tun_tool"
[ -x "$TOOL" ] || e2e_fail "missing $TOOL"
[ -c /dev/net/tun ] || e2e_skip "no /dev/net/tun"
PORT=17171

e2e_netns NS

# wait_exit PID SECONDS: waits for a background process and fails unless it ends with status 0.
wait_exit() {
    local pid=$1 secs=$2 end=$((SECONDS + $2))
    while kill -0 "$pid" 2>/dev/null; do
        [ $SECONDS -lt $end ] || e2e_fail "process $pid still runs after $secs s"
        sleep 0.1
    done
    wait "$pid" || e2e_fail "process $pid ended with status $?"
}

# listen ADDR4 ADDR6 PREFIX: UDP receivers on both addresses, each appending what it gets to PREFIX.v4/.v6.
listen() {
    local a4=$1 a6=$2 prefix=$3
    e2e_bg "$NS" socat -u "UDP4-RECV:$PORT,bind=$a4" "OPEN:$prefix.v4,creat,append"
    e2e_bg "$NS" socat -u "UDP6-RECV:$PORT,bind=[$a6]" "OPEN:$prefix.v6,creat,append"
    local end=$((SECONDS + 30))
    until [ "$(e2e_in "$NS" ss -Hlun "sport = :$PORT" | grep -c -e "$a4:$PORT" -e "\[$a6\]:$PORT")" -eq 2 ]; do
        [ $SECONDS -lt $end ] || e2e_fail "UDP receivers on $a4 and $a6 did not start"
        sleep 0.1
    done
}

# exchange MODE DEV TOOL_PID OUT ADDR4 ADDR6 PING_TARGET: routes PING_TARGET's /24 into DEV, pings it,
# and checks that the tool read the echo request as one packet and that both datagrams it then wrote
# arrived.
exchange() {
    local mode=$1 dev=$2 pid=$3 out=$4 a4=$5 a6=$6 target=$7
    listen "$a4" "$a6" "$E2E_TMP/$mode"
    ip -n "$NS" route add "${target%.*}.0/24" dev "$dev"
    e2e_in "$NS" ping -c 1 -W 3 "$target" >/dev/null 2>&1 || true  # nobody answers
    wait_exit "$pid" 30
    grep -qx "read ipv4 84 total 84 dst $target" "$out" || { cat "$out" >&2; e2e_fail "$mode: echo request not read as one packet"; }
    grep -qx "wrote" "$out" || e2e_fail "$mode: the tool wrote nothing"
    e2e_wait_file "$E2E_TMP/$mode.v4" "^v4 $mode\$"
    e2e_wait_file "$E2E_TMP/$mode.v6" "^v6 $mode\$"
    e2e_log "$mode: read one IPv4 packet, datagrams over IPv4 and IPv6 arrived"
}

# ---- the automatic device ------------------------------------------------------------------------
out="$E2E_TMP/create.out"
e2e_bg "$NS" "$TOOL" create 240.255.0.2 fd00:77::1 fd00:77::2 $PORT >"$out" 2>&1
pid=${E2E_PIDS[-1]}
e2e_wait_file "$out" '^ready utun233$'

ip -n "$NS" -j addr show dev utun233 | python3 -c '
import json, sys
link = json.load(sys.stdin)[0]
v4 = [a for a in link["addr_info"] if a["family"] == "inet"]
want = [{"local": "240.255.0.2", "address": "240.255.0.1", "prefixlen": 24}]
got = [{k: a.get(k) for k in ("local", "address", "prefixlen")} for a in v4]
problems = []
if got != want: problems.append(f"addresses {got}")
if link["mtu"] != 1500: problems.append(f"mtu {link['mtu']}")
for flag in ("UP", "LOWER_UP", "POINTOPOINT"):
    if flag not in link["flags"]: problems.append(f"no {flag} in {link['flags']}")
if problems: sys.exit("utun233: " + "; ".join(problems))
' || e2e_fail "the automatic device is not configured as expected"
e2e_log "create: utun233 has 240.255.0.2 peer 240.255.0.1/24, MTU 1500, up"

ip -n "$NS" -6 addr add fd00:77::2 peer fd00:77::1 dev utun233 nodad
exchange create utun233 "$pid" "$out" 240.255.0.2 fd00:77::2 198.51.100.7

# ---- given descriptors, without and with packet information ----------------------------------------
n=0
for mode in nopi pi; do
    n=$((n + 1))
    dev="tgiven$n"
    ip -n "$NS" tuntap add dev "$dev" mode tun
    ip -n "$NS" addr add "10.88.$n.2" peer "10.88.$n.1/24" dev "$dev"
    ip -n "$NS" -6 addr add "fd00:88:$n::2" peer "fd00:88:$n::1" dev "$dev" nodad
    ip -n "$NS" link set "$dev" up
    out="$E2E_TMP/$mode.out"
    info=false
    [ "$mode" = pi ] && info=true
    e2e_bg "$NS" env TUN_PACKET_INFO=$info "$TOOL" given "$dev" "$mode" "10.88.$n.2" "fd00:88:$n::1" "fd00:88:$n::2" \
        $PORT >"$out" 2>&1
    pid=${E2E_PIDS[-1]}
    e2e_wait_file "$out" '^ready -$'
    exchange "$mode" "$dev" "$pid" "$out" "10.88.$n.2" "fd00:88:$n::2" "198.51.10$n.7"
done
