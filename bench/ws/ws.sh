#!/usr/bin/env bash
# The WebSocket transport under VLESS and VMess: our SOCKS5 inbound -> conf line with ws=true (tarn-run)
# against v2ray's own client (SOCKS5 inbound, the same protocol over ws) doing the same job, both to
# the same v2ray server, inside a network namespace this script creates (root needed). Runs are
# interleaved (tarn, v2ray, tarn, ...):
#   1. throughput: a large download with curl through the SOCKS5 port from a local sendfile HTTP
#      server (median of the rounds), MB/s;
#   2. connection rate: small HTTP requests by N concurrent clients (bench_socks_conn_rate), each a new
#      connection (and WebSocket handshake) through the SOCKS5 port, connections/s;
#   3. connect-echo-close rate: one client thread, SOCKS5 CONNECT, a 1-byte echo, close (bench_crr),
#      with an A/A pair (ours measured twice per round) for the noise of the run.
# Ratios are tarn-run / v2ray.
#
#   bench/ws/ws.sh [--size MiB] [--rounds N] [--seconds S] [--concurrency N]
#
# The build directory is TARN_BUILD_DIR (default: build/ of this checkout).
set -euo pipefail

SIZE_MIB=512
ROUNDS=3
SECONDS_EACH=5
CONCURRENCY=32
source "$(dirname "$0")/../lib.sh"
bench_options "size=SIZE_MIB rounds=ROUNDS seconds=SECONDS_EACH concurrency=CONCURRENCY" "$@"
bench_need "$RUN" "$CONN_RATE" "$CRR" v2ray

HTTP=8080
UUID=6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b
e2e_netns NS
e2e_in "$NS" sh -c 'echo "1024 65000" > /proc/sys/net/ipv4/ip_local_port_range'
bench_file_server "$NS" "$SIZE_MIB" $HTTP

WS='"streamSettings": {"network": "ws", "wsSettings": {"path": "/ws"}}'

bench_protocol() {
    local protocol=$1 n=$2
    local server=$((10086 + n * 10)) tarn=$((1080 + n * 10)) theirs=$((1081 + n * 10))
    local inbound_settings outbound_settings line
    if [ "$protocol" = vless ]; then
        inbound_settings="{\"clients\": [{\"id\": \"$UUID\"}], \"decryption\": \"none\"}"
        outbound_settings="{\"vnext\": [{\"address\": \"127.0.0.1\", \"port\": $server, \"users\": [{\"id\": \"$UUID\", \"encryption\": \"none\"}]}]}"
        line="P = vless, 127.0.0.1, $server, username=$UUID, ws=true, ws-path=/ws"
    else
        inbound_settings="{\"clients\": [{\"id\": \"$UUID\", \"alterId\": 0}]}"
        outbound_settings="{\"vnext\": [{\"address\": \"127.0.0.1\", \"port\": $server, \"users\": [{\"id\": \"$UUID\", \"alterId\": 0, \"security\": \"aes-128-gcm\"}]}]}"
        line="P = vmess, 127.0.0.1, $server, username=$UUID, encrypt-method=aes-128-gcm, ws=true, ws-path=/ws"
    fi
    cat >"$E2E_TMP/server.$n.json" <<JSON
{"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "127.0.0.1", "port": $server, "protocol": "$protocol", "settings": $inbound_settings, $WS}],
 "outbounds": [{"protocol": "freedom"}]}
JSON
    cat >"$E2E_TMP/client.$n.json" <<JSON
{"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "127.0.0.1", "port": $theirs, "protocol": "socks", "settings": {"udp": false}}],
 "outbounds": [{"protocol": "$protocol", "settings": $outbound_settings, $WS}]}
JSON
    e2e_bg "$NS" env V2RAY_VMESS_AEAD_DISABLED=true v2ray -config "$E2E_TMP/server.$n.json" >/dev/null 2>&1
    e2e_bg "$NS" env V2RAY_VMESS_AEAD_DISABLED=true v2ray -config "$E2E_TMP/client.$n.json" >/dev/null 2>&1
    local conf="$E2E_TMP/tarn.$n.conf"
    cat >"$conf" <<CONF
[General]
loglevel = warning
dns-server = 127.0.0.1
socks-interface = 127.0.0.1
socks-port = $tarn
[Proxy]
$line
[Rule]
FINAL, P
CONF
    e2e_bg "$NS" sh -c "ulimit -n 65535; exec env IS_ENCRYPT_CONF=false '$RUN' '$conf'" >"$E2E_TMP/tarn.$n.log" 2>&1
    for port in $server $tarn $theirs; do e2e_wait_tcp "$NS" 127.0.0.1 "$port"; done

    bench_interleaved "$NS" $tarn $theirs "$ROUNDS" "$CONCURRENCY" "$SECONDS_EACH"
    local tt=$BENCH_TP_OURS lt=$BENCH_TP_THEIRS tc=$BENCH_CR_OURS lc=$BENCH_CR_THEIRS
    printf '%-20s %10s %10s %8s %12s %12s %8s\n' "$protocol over ws" \
        "$(awk -v a="$tt" 'BEGIN{printf "%.0f", a/1e6}')" "$(awk -v a="$lt" 'BEGIN{printf "%.0f", a/1e6}')" \
        "$(ratio "$tt" "$lt")" "$tc" "$lc" "$(ratio "$tc" "$lc")"
    bench_crr_line "$protocol over ws" >>"$E2E_TMP/crr.txt"
}

e2e_log "ws bench: ${SIZE_MIB} MiB downloads, $CONCURRENCY clients x ${SECONDS_EACH}s, $ROUNDS interleaved rounds"
echo
echo "WebSocket transport (tarn-run socks5 -> line with ws=true vs v2ray socks -> same over ws, same v2ray server)"
printf '%-20s %10s %10s %8s %12s %12s %8s\n' "protocol" "tarn MB/s" "v2ray" "ratio" "tarn conn/s" "v2ray" "ratio"
bench_protocol vless 0
bench_protocol vmess 1
echo
cat "$E2E_TMP/crr.txt"
