#!/usr/bin/env bash
# Uploads that share one slow amux connection. Six SOCKS5 clients send 200 KiB each at once through the
# core's SOCKS5 inbound and a VMess line carried over amux (all six streams on one connection), with an
# uplink write limit of 2 s (TCP_UPLINK_WRITE_TIMEOUT). The connection goes through a forwarder that
# carries it toward the amux test server at 64 KB/s; the test server forwards each stream to v2ray's
# vmess inbound, which connects to a sink that greets each client and reads its upload to the end. Socket
# buffers in the namespace are capped at 64 KiB, so the streams' writes wait for room in the connection's
# queue for seconds at a time while the connection moves bytes the whole time. Such a wait is no stall:
#   - every client's upload goes through: it reads the sink's greeting and a clean end (no reset);
#   - the sink reads each client's every byte, and by the time half of all bytes have come each upload
#     has brought at least an eighth of its own (the streams took turns on the connection);
#   - each link ends [OK] in the core's log, none [Err];
#   - the amux test server saw all six streams on one connection.
source "$(dirname "$0")/lib.sh"
e2e_require_root

RUN="$TARN_BUILD_DIR/tarn/ffi/tarn-run"
SERVER="$TARN_BUILD_DIR/tarn/tests/proxy/amux/amux_test_server"
HERE="$(cd "$(dirname "$0")" && pwd)"
[ -x "$RUN" ] || e2e_fail "missing $RUN"
[ -x "$SERVER" ] || e2e_fail "missing $SERVER"
e2e_require_programs v2ray python3

CLIENTS=6
BYTES=$((200 * 1024))  # each client's upload
RATE=64000             # bytes per second toward the amux test server
WRITE_LIMIT=2          # TCP_UPLINK_WRITE_TIMEOUT, seconds

# Ports are fixed: the namespace is this run's own.
SINK=18080   # the sink behind v2ray
VMESS=18090  # v2ray's vmess inbound, the backend of every amux stream
AMUX=18100   # the amux test server
SLOW=18110   # the forwarder in front of it
CORE=12080   # the core's SOCKS5 inbound
UUID=0b2c1f6e-5a3d-4e8f-9c7b-1d2e3f4a5b6c

e2e_netns NS
# Small socket buffers (the most TCP grows a connection's buffers to, sysctls of this namespace only):
# a few writes fill the road, so the core's writers wait on the amux connection, not in the kernel.
e2e_in "$NS" sysctl -q -w net.ipv4.tcp_rmem="4096 65536 65536" net.ipv4.tcp_wmem="4096 16384 65536"

cat > "$E2E_TMP/v2ray.json" <<JSON
{"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "127.0.0.1", "port": $VMESS, "protocol": "vmess",
               "settings": {"clients": [{"id": "$UUID", "alterId": 0}]}}],
 "outbounds": [{"protocol": "freedom"}]}
JSON
SUNK="$E2E_TMP/sink.out"
e2e_bg "$NS" python3 "$HERE/upload_sink.py" "$SINK" "$SUNK" $((CLIENTS * BYTES / 2))
# The core's VMess client writes the legacy request header, which v2ray takes only with this setting.
e2e_bg "$NS" env V2RAY_VMESS_AEAD_DISABLED=true v2ray -config "$E2E_TMP/v2ray.json" > "$E2E_TMP/v2ray.log" 2>&1
e2e_bg "$NS" "$SERVER" --port "$AMUX" --forward "127.0.0.1:$VMESS" > "$E2E_TMP/amux.log" 2>&1
e2e_bg "$NS" python3 "$HERE/slow_forwarder.py" "$SLOW" "$AMUX" "$RATE"

CONF="$E2E_TMP/tarn.conf"
cat > "$CONF" <<CONF
[General]
loglevel = trace
dns-server = 127.0.0.1
socks-interface = 127.0.0.1
socks-port = $CORE
[Proxy]
Up = vmess, 127.0.0.1, $SLOW, username=$UUID, amux=true, amux-max=8, amux-con=8
[Rule]
FINAL, Up
CONF
LOG="$E2E_TMP/tarn.log"
e2e_bg "$NS" env IS_ENCRYPT_CONF=false LOG_NO_COLOR=true TCP_UPLINK_WRITE_TIMEOUT=$WRITE_LIMIT "$RUN" "$CONF" \
    > "$LOG" 2>&1
CORE_PID=${E2E_PIDS[-1]}
for port in "$SINK" "$VMESS" "$AMUX" "$SLOW" "$CORE"; do
    e2e_wait_tcp "$NS" 127.0.0.1 "$port" 60
done
# The readiness probe was a connection to the sink too.
e2e_wait_file "$SUNK" "^(eof|reset) 0$" 10
: > "$SUNK"

# report WHAT: fails with the state of every peer.
report() {
    local i
    for i in $(seq 1 $CLIENTS); do echo "client $i: $(cat "$E2E_TMP/client-$i" 2>/dev/null)" >&2; done
    echo "sink:" >&2
    cat "$SUNK" >&2
    echo "amux test server:" >&2
    cat "$E2E_TMP/amux.log" >&2
    echo "core's link lines:" >&2
    grep "\] \[tcp\] " "$LOG" >&2 || true
    e2e_fail "$1"
}

e2e_log "$CLIENTS uploads of $BYTES bytes at once over one amux connection at $RATE B/s, write limit ${WRITE_LIMIT} s"
# Each client connects, makes its ready file and sends once the go file is there. The first connects
# alone, until its stream has reached the amux test server: the others then find its connection in the
# core's pool (clients that came at once would each have a connection dialled for them). All send
# together: on a loaded machine clients start seconds apart, and one that sent alone would have the road
# to itself for a good part of its upload.
upload_client() {
    e2e_bg "$NS" python3 "$HERE/reset_peer.py" upload 127.0.0.1 "$SINK" "$BYTES" "$CORE" "$E2E_TMP/ready-$1" \
        "$E2E_TMP/go" > "$E2E_TMP/client-$1"
}
upload_client 1
e2e_wait_file "$E2E_TMP/amux.log" "^stream [0-9]* on connection " 60
for i in $(seq 2 $CLIENTS); do upload_client "$i"; done
for i in $(seq 1 $CLIENTS); do e2e_wait_file "$E2E_TMP/ready-$i" ready 60; done
touch "$E2E_TMP/go"
# All of them take some 20 s at the road's pace; a cut link ends its client at once.
end=$((SECONDS + 120))
for i in $(seq 1 $CLIENTS); do
    until grep -q -E "^(eof|reset|failed)" "$E2E_TMP/client-$i"; do
        [ $SECONDS -lt $end ] || report "upload $i has not ended"
        sleep 0.1
    done
done
for i in $(seq 1 $CLIENTS); do
    # v2ray ends its client's connection a second after the client's end came (its downlinkOnly time):
    # the client reads the greeting, then a clean end.
    [ "$(cat "$E2E_TMP/client-$i")" = "eof ready" ] || report "upload $i did not end cleanly"
done

# Each upload reached the sink whole.
end=$((SECONDS + 10))
until [ "$(grep -c -E "^(eof|reset) " "$SUNK")" -ge $CLIENTS ]; do
    [ $SECONDS -lt $end ] || report "the sink saw $(grep -c -E "^(eof|reset) " "$SUNK") uploads end, not $CLIENTS"
    sleep 0.1
done
[ "$(grep -c "^eof $BYTES\$" "$SUNK")" = $CLIENTS ] || report "the sink did not read every upload whole"
# Halfway, every upload was on its way with a fair part of its bytes.
read -r -a shares <<< "$(grep -m1 "^mark " "$SUNK" | sed 's/^mark //')"
[ ${#shares[@]} = $CLIENTS ] || report "halfway, only ${#shares[@]} uploads had reached the sink"
for n in "${shares[@]}"; do
    [ "$n" -ge $((BYTES / 8)) ] || report "halfway, an upload had brought only $n bytes"
done

# Every link ends [OK]; none failed.
end=$((SECONDS + 10))
until [ "$(grep -c "\] \[OK\] \[tcp\] \[[^]]*\] \[Up\] .* 127.0.0.1:$SINK\$" "$LOG")" -ge $CLIENTS ]; do
    [ $SECONDS -lt $end ] || report "not every link ended [OK]"
    sleep 0.1
done
if grep -q "\[Err\] \[tcp\]" "$LOG"; then report "a link failed"; fi
# The six streams shared one connection.
conn=$(grep -m1 "^stream [0-9]* on connection " "$E2E_TMP/amux.log" | awk '{print $NF}') ||
    report "the amux test server saw no stream"
[ "$(grep -c "^stream [0-9]* on connection $conn\$" "$E2E_TMP/amux.log")" = $CLIENTS ] ||
    report "the uploads did not share one amux connection"

e2e_stop_core "$CORE_PID" "$LOG"
e2e_log "ok"
