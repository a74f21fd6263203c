#!/usr/bin/env bash
# Our SOCKS5 inbound -> VMess outbound (tarn-run) against v2ray's own client (SOCKS5 inbound, vmess
# outbound) doing the same job, both to the same v2ray vmess server, for aes-128-gcm and
# chacha20-poly1305, inside a network namespace this script creates (root needed). Both clients send
# the legacy header (alterId 0): v2ray's client and server run with V2RAY_VMESS_AEAD_DISABLED=true.
# A second tarn-run with the same configuration makes the A/A pair, whose ratio shows the noise of the
# run. Runs are interleaved (tarn, tarn2, v2ray, then the order turned by one each round):
#   1. throughput: a large download with curl through the SOCKS5 port from a local sendfile HTTP
#      server (median of the rounds), MB/s;
#   2. connection rate: small HTTP requests by N concurrent clients (bench_socks_conn_rate --close-by
#      client: request, answer, the client closes, as netperf's TCP_CRR does), each a new connection
#      through the SOCKS5 port, connections/s;
#   3. connect-echo-close rate: one client thread, SOCKS5 CONNECT, a 1-byte echo, close (bench_crr).
# Ratios are tarn-run / v2ray, and tarn-run / tarn2 (A/A); the last columns are the CPU time each
# client process used per connection in the rate rounds.
#
#   bench/vmess/vmess.sh [--size MiB] [--rounds N] [--seconds S] [--concurrency N] [--threads N]
#                        [--peer-cores N]
#
# --threads runs tarn-run on N worker threads (default: single-threaded, as the host runs the core);
# --peer-cores limits v2ray's client to N cores (GOMAXPROCS; default: all of them).
# The build directory is TARN_BUILD_DIR (default: build/ of this checkout).
set -euo pipefail

source "$(dirname "$0")/../lib.sh"
bench_pair_options v2ray "$@"

HTTP=8080
UUID=6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b
e2e_netns NS
e2e_in "$NS" sh -c 'echo "1024 65000" > /proc/sys/net/ipv4/ip_local_port_range'
bench_file_server "$NS" "$SIZE_MIB" $HTTP

bench_cipher() {
    local security=$1 n=$2
    local server=$((65100 + n * 10)) tarn=$((65101 + n * 10)) tarn2=$((65102 + n * 10)) theirs=$((65103 + n * 10))
    cat >"$E2E_TMP/client.$n.json" <<JSON
{"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "127.0.0.1", "port": $theirs, "protocol": "socks", "settings": {"udp": false}}],
 "outbounds": [{"protocol": "vmess", "settings": {"vnext": [{"address": "127.0.0.1", "port": $server,
   "users": [{"id": "$UUID", "alterId": 0, "security": "$security"}]}]}}]}
JSON
    bench_vmess_server "$NS" 127.0.0.1 $server "$UUID"
    e2e_bg "$NS" env "${PEER_ENV[@]}" V2RAY_VMESS_AEAD_DISABLED=true v2ray -config "$E2E_TMP/client.$n.json" >/dev/null 2>&1
    local line="VM = vmess, 127.0.0.1, $server, username=$UUID, encrypt-method=$security"
    bench_proxy_core "$NS" "$((2 * n))" $tarn "$line"
    bench_proxy_core "$NS" "$((2 * n + 1))" $tarn2 "$line"
    for port in $server $tarn $tarn2 $theirs; do e2e_wait_tcp "$NS" 127.0.0.1 "$port"; done

    bench_pair_row "$security" "$NS" "$ROUNDS" "$CONCURRENCY" "$SECONDS_EACH" $tarn $tarn2 $theirs
}

e2e_log "vmess bench: ${SIZE_MIB} MiB downloads, $CONCURRENCY clients x ${SECONDS_EACH}s, $ROUNDS interleaved rounds"
echo
echo "vmess (tarn-run socks5 -> vmess outbound vs v2ray socks -> vmess, same v2ray server; medians)"
bench_pair_header v2ray
n=0
for security in aes-128-gcm chacha20-poly1305; do
    bench_cipher "$security" $n
    n=$((n + 1))
done
