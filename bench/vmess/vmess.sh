#!/usr/bin/env bash
# Our SOCKS5 inbound -> VMess outbound (tarn-run) against v2ray's own client (SOCKS5 inbound, vmess
# outbound) doing the same job, both to the same v2ray vmess server, for aes-128-gcm and
# chacha20-poly1305, inside a network namespace this script creates (root needed). Both clients send
# the legacy header (alterId 0): v2ray's client and server run with V2RAY_VMESS_AEAD_DISABLED=true.
# Runs are interleaved (tarn, v2ray, tarn, ...):
#   1. throughput: a large download with curl through the SOCKS5 port from a local sendfile HTTP
#      server (median of the rounds), MB/s;
#   2. connection rate: small HTTP requests by N concurrent clients (bench_socks_conn_rate), each a new
#      connection through the SOCKS5 port, connections/s;
#   3. connect-echo-close rate: one client thread, SOCKS5 CONNECT, a 1-byte echo, close (bench_crr),
#      with an A/A pair (ours measured twice per round) for the noise of the run.
# Ratios are tarn-run / v2ray.
#
#   bench/vmess/vmess.sh [--size MiB] [--rounds N] [--seconds S] [--concurrency N]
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

bench_cipher() {
    local security=$1 n=$2
    local server=$((10086 + n * 10)) tarn=$((1080 + n * 10)) theirs=$((1081 + n * 10))
    cat >"$E2E_TMP/server.$n.json" <<JSON
{"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "127.0.0.1", "port": $server, "protocol": "vmess",
   "settings": {"clients": [{"id": "$UUID", "alterId": 0}]}}],
 "outbounds": [{"protocol": "freedom"}]}
JSON
    cat >"$E2E_TMP/client.$n.json" <<JSON
{"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "127.0.0.1", "port": $theirs, "protocol": "socks", "settings": {"udp": false}}],
 "outbounds": [{"protocol": "vmess", "settings": {"vnext": [{"address": "127.0.0.1", "port": $server,
   "users": [{"id": "$UUID", "alterId": 0, "security": "$security"}]}]}}]}
JSON
    e2e_bg "$NS" env V2RAY_VMESS_AEAD_DISABLED=true v2ray -config "$E2E_TMP/server.$n.json" >/dev/null 2>&1
    e2e_bg "$NS" env V2RAY_VMESS_AEAD_DISABLED=true v2ray -config "$E2E_TMP/client.$n.json" >/dev/null 2>&1
    bench_proxy_core "$NS" "$n" $tarn "VM = vmess, 127.0.0.1, $server, username=$UUID, encrypt-method=$security"
    for port in $server $tarn $theirs; do e2e_wait_tcp "$NS" 127.0.0.1 "$port"; done

    bench_interleaved "$NS" $tarn $theirs "$ROUNDS" "$CONCURRENCY" "$SECONDS_EACH"
    local tt=$BENCH_TP_OURS lt=$BENCH_TP_THEIRS tc=$BENCH_CR_OURS lc=$BENCH_CR_THEIRS
    printf '%-20s %10s %10s %8s %12s %12s %8s\n' "$security" \
        "$(mbs "$tt")" "$(mbs "$lt")" \
        "$(ratio "$tt" "$lt")" "$tc" "$lc" "$(ratio "$tc" "$lc")"
    bench_crr_line "$security" >>"$E2E_TMP/crr.txt"
}

e2e_log "vmess bench: ${SIZE_MIB} MiB downloads, $CONCURRENCY clients x ${SECONDS_EACH}s, $ROUNDS interleaved rounds"
echo
echo "vmess (tarn-run socks5 -> vmess outbound vs v2ray socks -> vmess, same v2ray server)"
printf '%-20s %10s %10s %8s %12s %12s %8s\n' "security" "tarn MB/s" "v2ray" "ratio" "tarn conn/s" "v2ray" "ratio"
n=0
for security in aes-128-gcm chacha20-poly1305; do
    bench_cipher "$security" $n
    n=$((n + 1))
done
echo
cat "$E2E_TMP/crr.txt"
