#!/usr/bin/env bash
# The amux outbound, through one core whose SOCKS5 inbound curl uses. Each proxy line is VMess carried
# over amux streams; the amux test server forwards every stream to v2ray's vmess inbound, which fetches
# from a file server. Everything runs in one namespace whose hosts file knows the test names.
#   1. four sessions one after the other, at most 3 streams per connection: the server sees two
#      connections, carrying 3 and 1 streams;
#   2. a 20 MB download by hash through amux -> tls -> test server -> backend, and through
#      amux -> (tls, ws) -> test server -> backend;
#   3. six downloads at once through the TLS and WebSocket line (2 streams per connection at a time):
#      each by hash.
source "$(dirname "$0")/lib.sh"
e2e_require_root

RUN="$TARN_BUILD_DIR/tarn/ffi/tarn-run"
SERVER="$TARN_BUILD_DIR/tarn/tests/proxy/amux/amux_test_server"
[ -x "$RUN" ] || e2e_fail "missing $RUN"
[ -x "$SERVER" ] || e2e_fail "missing $SERVER"
e2e_require_programs v2ray curl python3 openssl

e2e_netns NS "127.0.0.1 web.plain.test web.tls.test web.ws.test"

# Ports are fixed: the namespace is this run's own.
HTTP=18080        # the file server
VMESS=18090       # v2ray's vmess inbound, the backend of every amux stream
AMUX_PLAIN=18100  # the amux test server, plain TCP
AMUX_TLS=18101    # the amux test server inside TLS
AMUX_WS=18102     # the amux test server inside WebSocket inside TLS
CORE=12080        # the core's SOCKS5 inbound
UUID=0b2c1f6e-5a3d-4e8f-9c7b-1d2e3f4a5b6c

mkdir -p "$E2E_TMP/www"
head -c $((20 * 1024 * 1024)) /dev/urandom > "$E2E_TMP/www/blob20"
head -c $((2 * 1024 * 1024)) /dev/urandom > "$E2E_TMP/www/blob2"
want20=$(sha256sum < "$E2E_TMP/www/blob20")
want2=$(sha256sum < "$E2E_TMP/www/blob2")
e2e_test_pki "$E2E_TMP/pki"

cat > "$E2E_TMP/v2ray.json" <<JSON
{"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "127.0.0.1", "port": $VMESS, "protocol": "vmess",
               "settings": {"clients": [{"id": "$UUID", "alterId": 0}]}}],
 "outbounds": [{"protocol": "freedom"}]}
JSON
e2e_bg "$NS" python3 "$(dirname "$0")/file_server.py" "$E2E_TMP/www" 127.0.0.1 "$HTTP"
# The core's VMess client writes the legacy request header, which v2ray takes only with this setting.
e2e_bg "$NS" env V2RAY_VMESS_AEAD_DISABLED=true v2ray -config "$E2E_TMP/v2ray.json" > "$E2E_TMP/v2ray.log" 2>&1
e2e_bg "$NS" "$SERVER" --port "$AMUX_PLAIN" --forward "127.0.0.1:$VMESS" > "$E2E_TMP/amux_plain.log" 2>&1
e2e_bg "$NS" "$SERVER" --port "$AMUX_TLS" --forward "127.0.0.1:$VMESS" --tls-cert "$E2E_TMP/pki/chain.pem" \
    --tls-key "$E2E_TMP/pki/server.key" > "$E2E_TMP/amux_tls.log" 2>&1
e2e_bg "$NS" "$SERVER" --port "$AMUX_WS" --forward "127.0.0.1:$VMESS" --tls-cert "$E2E_TMP/pki/chain.pem" \
    --tls-key "$E2E_TMP/pki/server.key" --ws-path /mux > "$E2E_TMP/amux_ws.log" 2>&1

CONF="$E2E_TMP/tarn.conf"
cat > "$CONF" <<CONF
[General]
loglevel = trace
dns-server = 127.0.0.1
socks-interface = 127.0.0.1
socks-port = $CORE
[Proxy]
Reject = reject
Plain = vmess, 127.0.0.1, $AMUX_PLAIN, username=$UUID, amux=true, amux-max=3, amux-con=8
Tls = vmess, 127.0.0.1, $AMUX_TLS, username=$UUID, amux=true, tls=true, sni=localhost, tls-cert=$E2E_TMP/pki/ca.pem
Ws = vmess, 127.0.0.1, $AMUX_WS, username=$UUID, amux=true, tls=true, ws=true, ws-path=/mux, sni=localhost, tls-cert=$E2E_TMP/pki/ca.pem
[Rule]
DOMAIN-SUFFIX, plain.test, Plain
DOMAIN-SUFFIX, tls.test, Tls
DOMAIN-SUFFIX, ws.test, Ws
FINAL, Reject
CONF
LOG="$E2E_TMP/tarn.log"
e2e_bg "$NS" env IS_ENCRYPT_CONF=false LOG_NO_COLOR=true "$RUN" "$CONF" > "$LOG" 2>&1
CORE_PID=${E2E_PIDS[-1]}
for port in "$HTTP" "$VMESS" "$AMUX_PLAIN" "$AMUX_TLS" "$AMUX_WS" "$CORE"; do
    e2e_wait_tcp "$NS" 127.0.0.1 "$port" 60
done

CURL=("${E2E_NO_PROXY_ENV[@]}" curl -sS -f -m 60 --socks5-hostname "127.0.0.1:$CORE")
# connections LOG: how many connections that server accepted.
connections() { grep -c '^connection ' "$1" || true; }
# streams LOG N: how many streams that server's connection N carried.
streams() { grep -c "^stream [0-9]* on connection $2\$" "$1" || true; }

e2e_log "1. four sessions, at most 3 streams per connection"
# The readiness probe above was a connection too.
base=$(connections "$E2E_TMP/amux_plain.log")
for i in 1 2 3 4; do
    e2e_in "$NS" "${CURL[@]}" -o "$E2E_TMP/small-$i" "http://web.plain.test:$HTTP/blob2" ||
        e2e_fail "session $i through Plain failed: $(tail -5 "$LOG")"
    [ "$(sha256sum < "$E2E_TMP/small-$i")" = "$want2" ] || e2e_fail "session $i through Plain differs"
done
[ "$(connections "$E2E_TMP/amux_plain.log")" = $((base + 2)) ] ||
    e2e_fail "four sessions used $(($(connections "$E2E_TMP/amux_plain.log") - base)) connections: $(cat "$E2E_TMP/amux_plain.log")"
[ "$(streams "$E2E_TMP/amux_plain.log" $((base + 1)))/$(streams "$E2E_TMP/amux_plain.log" $((base + 2)))" = 3/1 ] ||
    e2e_fail "streams per connection differ: $(cat "$E2E_TMP/amux_plain.log")"
e2e_wait_file "$LOG" "\] \[OK\] \[tcp\] \[[^]]*\] \[Plain\] .* web.plain.test:$HTTP\$"

declare -A layers=([tls]="tls" [ws]="(tls, ws)")
for line in tls ws; do
    e2e_log "2. 20 MB through amux -> ${layers[$line]} -> test server -> backend"
    e2e_in "$NS" "${CURL[@]}" -o "$E2E_TMP/big-$line" "http://web.$line.test:$HTTP/blob20" ||
        e2e_fail "download through the $line line failed: $(tail -5 "$LOG")"
    [ "$(sha256sum < "$E2E_TMP/big-$line")" = "$want20" ] || e2e_fail "the 20 MB download through $line differs"
    [ "$(streams "$E2E_TMP/amux_$line.log" $(($(connections "$E2E_TMP/amux_$line.log"))))" = 1 ] ||
        e2e_fail "the $line server did not carry the download: $(cat "$E2E_TMP/amux_$line.log")"
done

e2e_log "3. six downloads at once through the WebSocket line"
mkdir "$E2E_TMP/par"
seq 1 6 | e2e_in "$NS" xargs -P 6 -I{} "${CURL[@]}" -o "$E2E_TMP/par/{}" "http://web.ws.test:$HTTP/blob2" ||
    e2e_fail "a parallel download through Ws failed: $(tail -5 "$LOG")"
for i in 1 2 3 4 5 6; do
    [ "$(sha256sum < "$E2E_TMP/par/$i")" = "$want2" ] || e2e_fail "parallel download $i differs"
done
if grep -q "\[Err\] \[tcp\]" "$LOG"; then e2e_fail "a session failed: $(grep "\[Err\] \[tcp\]" "$LOG" | head -3)"; fi

e2e_stop_core "$CORE_PID" "$LOG"
e2e_log "ok"
