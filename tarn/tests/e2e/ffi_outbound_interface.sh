#!/usr/bin/env bash
# OUTBOUND_INTERFACE across cores of one process, as a host runs them: a program linked against
# libtarn.so starts and stops cores with the automatic TUN set-up one after another in a namespace with
# two links, eth0 and eth1. While a core runs, the variable names the default route's interface (after
# the value it had, when that was UTF-8); once the core has ended it holds that earlier value again, so
# the next core, started after the default route moved to eth1, binds its sockets to eth1 alone.
source "$(dirname "$0")/lib.sh"
e2e_require_root

TOOL="$TARN_BUILD_DIR/tarn/tests/ffi/outbound_interface_tool"
[ -x "$TOOL" ] || e2e_fail "missing $TOOL"
[ -c /dev/net/tun ] || e2e_fail "no /dev/net/tun"

e2e_netns C
e2e_netns S
e2e_veth "$C" eth0 10.203.0.2/24 "$S" eth0 10.203.0.1/24
e2e_veth "$C" eth1 10.203.1.2/24 "$S" eth1 10.203.1.1/24
ip -n "$C" route add default via 10.203.0.1 dev eth0

CONF="$E2E_TMP/tarn.conf"
cat >"$CONF" <<CONF_EOF
[General]
loglevel = info
dns-server = 10.203.0.1
tun = auto
[Proxy]
Direct = direct
[Rule]
FINAL, Direct
CONF_EOF

REPORT="$E2E_TMP/report"
# 1. Unset before: the interface alone while it runs, unset again after.
# 2. The default route moves to eth1; a value that is not UTF-8 before: eth1 alone while it runs (the
#    bytes cannot be read as a list), the bytes again after.
# 3. An address list before: the interface appended while it runs, the list again after.
e2e_in "$C" env IS_ENCRYPT_CONF=false "$TOOL" "$CONF" "$REPORT" \
    unset run \
    "sh:ip route del default && ip route add default via 10.203.1.1 dev eth1" \
    set:ff run \
    set:3132372e302e302e31 run \
    >"$E2E_TMP/tool.log" 2>&1 || e2e_fail "the tool failed: $(tail -20 "$E2E_TMP/tool.log")"

expected='during eth0
after -
code 0
during eth1
after \xff
code 0
during 127.0.0.1,eth1
after 127.0.0.1
code 0'
[ "$(cat "$REPORT")" = "$expected" ] || e2e_fail "OUTBOUND_INTERFACE: got
$(cat "$REPORT")
want
$expected
core log: $(tail -20 "$E2E_TMP/tool.log")"
# Each core put the default route back as it found it.
[ "$(ip -n "$C" -4 route show default)" = "default via 10.203.1.1 dev eth1 " ] ||
    [ "$(ip -n "$C" -4 route show default)" = "default via 10.203.1.1 dev eth1" ] ||
    e2e_fail "default route after the cores: $(ip -n "$C" -4 route show default)"

e2e_log "OUTBOUND_INTERFACE follows each core and is restored when it ends"
