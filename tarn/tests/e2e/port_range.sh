#!/usr/bin/env bash
# Outbound connections share the ephemeral port range per destination: in a namespace whose range holds
# 100 ports, 160 connections held open at once through the SOCKS5 inbound to two servers (80 each, so
# more connections than ports) all succeed and all carry data.
source "$(dirname "$0")/lib.sh"
e2e_require_root

RUN="$TARN_BUILD_DIR/tarn/ffi/tarn-run"
[ -x "$RUN" ] || e2e_fail "missing $RUN"

SOCKS=1080
PER_SERVER=80

e2e_netns NS
e2e_in "$NS" sysctl -qw net.ipv4.ip_local_port_range="40000 40099"

CONF="$E2E_TMP/tarn.conf"
cat >"$CONF" <<CONF_END
[General]
loglevel = info
dns-server = 127.0.0.1
socks-interface = 127.0.0.1
socks-port = $SOCKS
[Proxy]
Direct = direct
[Rule]
FINAL, Direct
CONF_END

# Two echo servers, each holding every connection it accepts.
e2e_bg "$NS" python3 "$TARN_SOURCE_DIR/tarn/tests/e2e/echo_server.py" 8001 8002
LOG="$E2E_TMP/tarn.log"
e2e_bg "$NS" env IS_ENCRYPT_CONF=false "$RUN" "$CONF" >"$LOG" 2>&1
e2e_wait_tcp "$NS" 127.0.0.1 8001
e2e_wait_tcp "$NS" 127.0.0.1 8002
e2e_wait_tcp "$NS" 127.0.0.1 $SOCKS

# The client's own sockets take fixed ports outside the range, so only the core's dials draw from it.
e2e_log "$((2 * PER_SERVER)) held connections, 100 ephemeral ports"
e2e_in "$NS" env PYTHONPATH="$TARN_SOURCE_DIR/tarn/tests/e2e" python3 - $SOCKS $PER_SERVER <<'PY' || e2e_fail "connections failed"
import sys, socks5_tcp
socks, per = int(sys.argv[1]), int(sys.argv[2])
held, failed = [], 0
for i in range(2 * per):
    try:
        held.append(socks5_tcp.connect(socks, "127.0.0.1", 8001 + i % 2, source=("127.0.0.1", 20000 + i)))
    except Exception as e:
        failed += 1
        print("connection %d: %s" % (i, e), file=sys.stderr)
for i, s in enumerate(held):
    s.sendall(b"ping %d" % i)
    if s.recv(64) != b"ping %d" % i:
        failed += 1
        print("connection %d: no echo" % i, file=sys.stderr)
print("%d of %d connections failed" % (failed, 2 * per), file=sys.stderr)
sys.exit(1 if failed else 0)
PY
if grep -q "Address already in use" "$LOG"; then e2e_fail "the core ran out of ports"; fi
e2e_log "every connection got through"
