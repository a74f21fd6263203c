#!/usr/bin/env bash
# The WebSocket transport under VLESS and VMess, plain and over TLS: our SOCKS5 inbound -> conf line
# with ws=true (and tls=true) in tarn-run against v2ray's own client (SOCKS5 inbound, the same protocol
# over ws, with tls) doing the same job, both to the same v2ray server, inside a network namespace this
# script creates (root needed). Both clients verify the server's certificate against the test CA. A
# second tarn-run with the same configuration makes the A/A pair, whose ratio shows the noise of the
# run. Runs are interleaved (tarn, tarn2, v2ray, then the order turned by one each round):
#   1. throughput: a large download with curl through the SOCKS5 port from a local sendfile HTTP
#      server (median of the rounds), MB/s;
#   2. connection rate: small HTTP requests by N concurrent clients (bench_socks_conn_rate --close-by
#      client: request, answer, the client closes, as netperf's TCP_CRR does), each a new connection
#      (and WebSocket handshake, and TLS handshake) through the SOCKS5 port, connections/s;
#   3. connect-echo-close rate: one client thread, SOCKS5 CONNECT, a 1-byte echo, close (bench_crr).
# Ratios are tarn-run / v2ray, and tarn-run / tarn2 (A/A); the last columns are the CPU time each
# client process used per connection in the rate rounds.
#
#   bench/ws/ws.sh [--size MiB] [--rounds N] [--seconds S] [--concurrency N] [--threads N] [--peer-cores N]
#
# --threads runs tarn-run on N worker threads (default: single-threaded, as the host runs the core);
# --peer-cores limits v2ray's client to N cores (GOMAXPROCS; default: all of them).
# The build directory is TARN_BUILD_DIR (default: build/ of this checkout).
set -euo pipefail

source "$(dirname "$0")/../lib.sh"
bench_pair_options v2ray "$@"

HTTP=8080
UUID=6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b
PKI="$E2E_TMP/pki"
e2e_test_pki "$PKI"
# A vless line's TLS layer takes no certificate file: it trusts the CA bundle, here the test CA.
export SSL_CERT_FILE="$PKI/ca.pem"
e2e_netns NS
e2e_in "$NS" sh -c 'echo "1024 65000" > /proc/sys/net/ipv4/ip_local_port_range'
bench_file_server "$NS" "$SIZE_MIB" $HTTP

# bench_protocol PROTOCOL TLS N: one row, PROTOCOL (vless or vmess) over ws, over TLS when TLS is 1.
bench_protocol() {
    local protocol=$1 tls=$2 n=$3
    local server=$((65100 + n * 10)) tarn=$((65101 + n * 10)) tarn2=$((65102 + n * 10)) theirs=$((65103 + n * 10))
    local inbound_settings outbound_settings line server_tls="" client_tls="" label="$protocol over ws"
    if [ "$protocol" = vless ]; then
        inbound_settings="{\"clients\": [{\"id\": \"$UUID\"}], \"decryption\": \"none\"}"
        outbound_settings="{\"vnext\": [{\"address\": \"127.0.0.1\", \"port\": $server, \"users\": [{\"id\": \"$UUID\", \"encryption\": \"none\"}]}]}"
        line="P = vless, 127.0.0.1, $server, username=$UUID, ws=true, ws-path=/ws"
    else
        inbound_settings="{\"clients\": [{\"id\": \"$UUID\", \"alterId\": 0}]}"
        outbound_settings="{\"vnext\": [{\"address\": \"127.0.0.1\", \"port\": $server, \"users\": [{\"id\": \"$UUID\", \"alterId\": 0, \"security\": \"aes-128-gcm\"}]}]}"
        line="P = vmess, 127.0.0.1, $server, username=$UUID, encrypt-method=aes-128-gcm, ws=true, ws-path=/ws"
    fi
    if [ "$tls" = 1 ]; then
        label="$label+tls"
        server_tls=", \"security\": \"tls\", \"tlsSettings\": {\"certificates\": [{\"certificateFile\": \"$PKI/chain.pem\", \"keyFile\": \"$PKI/server.key\"}]}"
        client_tls=", \"security\": \"tls\", \"tlsSettings\": {\"serverName\": \"localhost\", \"certificates\": [{\"usage\": \"verify\", \"certificateFile\": \"$PKI/ca.pem\"}]}"
        line="$line, tls=true, sni=localhost"
        # A vless line's TLS layer takes no certificate file (it trusts SSL_CERT_FILE, set above).
        if [ "$protocol" = vmess ]; then line="$line, tls-cert=$PKI/ca.pem"; fi
    fi
    local ws='"network": "ws", "wsSettings": {"path": "/ws"}'
    cat >"$E2E_TMP/server.$n.json" <<JSON
{"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "127.0.0.1", "port": $server, "protocol": "$protocol", "settings": $inbound_settings,
   "streamSettings": {$ws$server_tls}}],
 "outbounds": [{"protocol": "freedom"}]}
JSON
    cat >"$E2E_TMP/client.$n.json" <<JSON
{"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "127.0.0.1", "port": $theirs, "protocol": "socks", "settings": {"udp": false}}],
 "outbounds": [{"protocol": "$protocol", "settings": $outbound_settings, "streamSettings": {$ws$client_tls}}]}
JSON
    e2e_bg "$NS" env V2RAY_VMESS_AEAD_DISABLED=true v2ray -config "$E2E_TMP/server.$n.json" >"$E2E_TMP/server.$n.log" 2>&1
    e2e_bg "$NS" env "${PEER_ENV[@]}" V2RAY_VMESS_AEAD_DISABLED=true v2ray -config "$E2E_TMP/client.$n.json" >"$E2E_TMP/client.$n.log" 2>&1
    bench_proxy_core "$NS" "$((2 * n))" $tarn "$line"
    bench_proxy_core "$NS" "$((2 * n + 1))" $tarn2 "$line"
    for port in $server $tarn $tarn2 $theirs; do e2e_wait_tcp "$NS" 127.0.0.1 "$port"; done

    bench_pair_row "$label" "$NS" "$ROUNDS" "$CONCURRENCY" "$SECONDS_EACH" $tarn $tarn2 $theirs
}

e2e_log "ws bench: ${SIZE_MIB} MiB downloads, $CONCURRENCY clients x ${SECONDS_EACH}s, $ROUNDS interleaved rounds"
echo
echo "WebSocket transport (tarn-run socks5 -> line with ws=true vs v2ray socks -> same over ws, same v2ray server; medians)"
bench_pair_header v2ray
n=0
for tls in 0 1; do
    for protocol in vless vmess; do
        bench_protocol "$protocol" "$tls" $n
        n=$((n + 1))
    done
done
