#!/usr/bin/env bash
# The "trojan" outbound as a user drives it, against v2ray's Trojan inbound (TLS with the test's own
# certificates): SOCKS5 clients -> the core's SOCKS5 inbound -> Trojan over TLS -> v2ray -> a server that
# answers 1200 bytes to a request and closes the connection at once. Every client gets the whole answer
# and the end, and every link line reads [OK] with its byte count: v2ray closes its client connection as
# soon as the target has closed, so the core's end toward it meets a connection that is gone, which is
# no failure of the link.
#
# v2ray holds that connection for its "uplinkOnly" time (1 s by default) after its target closed,
# waiting for the client's side to end; Trojan carries no end from server to client, so the client sees
# the end only when v2ray closes. The clients here run at once, so the test takes about that second.
source "$(dirname "$0")/lib.sh"
e2e_require_root

RUN="$TARN_BUILD_DIR/tarn/ffi/tarn-run"
[ -x "$RUN" ] || e2e_fail "missing $RUN"
e2e_require_programs v2ray python3

TARGET=8080
SERVER=8443
SOCKS=1080
PASSWORD=e2e-password
CLIENTS=6
PKI="$E2E_TMP/pki"
e2e_test_pki "$PKI"
e2e_netns NS

e2e_bg "$NS" python3 "$TARN_SOURCE_DIR/tarn/tests/e2e/answer_server.py" $TARGET 1200
cat >"$E2E_TMP/v2ray.json" <<CONF
{"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "127.0.0.1", "port": $SERVER, "protocol": "trojan",
   "settings": {"clients": [{"password": "$PASSWORD"}]},
   "streamSettings": {"network": "tcp", "security": "tls",
     "tlsSettings": {"certificates": [{"certificateFile": "$PKI/chain.pem", "keyFile": "$PKI/server.key"}]}}}],
 "outbounds": [{"protocol": "freedom"}]}
CONF
e2e_bg "$NS" v2ray -config "$E2E_TMP/v2ray.json" >"$E2E_TMP/v2ray.log" 2>&1

conf="$E2E_TMP/tarn.conf"
cat >"$conf" <<CONF
[General]
loglevel = info
dns-server = 127.0.0.1
socks-interface = 127.0.0.1
socks-port = $SOCKS
[Proxy]
TJ = trojan, 127.0.0.1, $SERVER, password=$PASSWORD, sni=localhost, tls-cert=$PKI/ca.pem
[Rule]
FINAL, TJ
CONF
log="$E2E_TMP/tarn.log"
e2e_bg "$NS" env IS_ENCRYPT_CONF=false LOG_NO_COLOR=true "$RUN" "$conf" >"$log" 2>&1
for port in $TARGET $SERVER $SOCKS; do e2e_wait_tcp "$NS" 127.0.0.1 $port; done
# (The port probes close before a SOCKS5 request: they make no link.)

e2e_log "$CLIENTS clients at once: a request, the 1200-byte answer and its end"
e2e_in "$NS" python3 - "$TARN_SOURCE_DIR/tarn/tests/e2e" $SOCKS $TARGET $CLIENTS <<'PY' ||
import sys, threading
sys.path.insert(0, sys.argv[1])
import socks5_tcp

socks, target, clients = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
results = []

def one():
    s = socks5_tcp.connect(socks, "127.0.0.1", target, timeout=20)
    s.sendall(b"GET")
    got = b""
    while True:
        data = s.recv(65536)
        if not data:
            break
        got += data
    s.close()
    results.append(len(got))

threads = [threading.Thread(target=one) for _ in range(clients)]
for t in threads:
    t.start()
for t in threads:
    t.join()
if results != [1200] * clients:
    sys.exit("answers of %s bytes, %d clients finished" % (results, len(results)))
PY
    { tail -20 "$log" >&2; cat "$E2E_TMP/v2ray.log" >&2; e2e_fail "a client did not get the whole answer and its end"; }

# Each link line is written when its relay has ended: after v2ray closed the connection.
end=$((SECONDS + 20))
while [ "$(grep -c -E '\[(OK|Err)\] \[tcp\] \[socks\] \[TJ\]' "$log")" -lt $CLIENTS ]; do
    [ $SECONDS -lt $end ] || { tail -20 "$log" >&2; e2e_fail "fewer than $CLIENTS link lines through TJ"; }
    sleep 0.1
done
lines=$(grep -E '\[(OK|Err)\] \[tcp\] \[socks\] \[TJ\]' "$log")
echo "$lines" >&2
# 3 bytes up, 1200 down.
ok=$(grep -c -E "\[OK\] \[tcp\] \[socks\] \[TJ\] \[[0-9]+ms\] \[[0-9]+ms\] \[1\.17kb\] 127\.0\.0\.1:$TARGET\$" <<<"$lines" || true)
[ "$ok" -eq $CLIENTS ] || e2e_fail "only $ok of $CLIENTS link lines read [OK] with the link's bytes"
e2e_log "ok"
