#!/usr/bin/env bash
# Our SOCKS5 inbound -> Shadowsocks outbound (tarn-run) against ss-local (shadowsocks-libev) doing the
# same job, both to the same ss-server, for aes-256-gcm and chacha20-ietf-poly1305, inside a network
# namespace this script creates (root needed). Runs are interleaved (tarn, ss-local, tarn, ...):
#   1. throughput: a large download with curl through the SOCKS5 port from a local sendfile HTTP
#      server (median of the rounds), MB/s;
#   2. connection rate: small HTTP requests by N concurrent clients (bench_socks_conn_rate), each a new
#      connection through the SOCKS5 port, connections/s;
#   3. connect-echo-close rate: one client thread, SOCKS5 CONNECT, a 1-byte echo, close (bench_crr),
#      with an A/A pair (ours measured twice per round) for the noise of the run;
#   4. memory per idle link: RSS growth of the client process while LINKS links, each checked with an
#      echo, are held open through it, in KB per link.
# Ratios are tarn-run / ss-local.
#
#   bench/ss/ss.sh [--size MiB] [--rounds N] [--seconds S] [--concurrency N] [--links N]
#
# The environment reaches tarn-run, so options apply (e.g. LINK_BUFFER_SIZE=16). The build directory is
# TARN_BUILD_DIR (default: build/ of this checkout).
set -euo pipefail

SIZE_MIB=512
ROUNDS=3
SECONDS_EACH=5
CONCURRENCY=32
LINKS=1000
source "$(dirname "$0")/../lib.sh"
bench_options "size=SIZE_MIB rounds=ROUNDS seconds=SECONDS_EACH concurrency=CONCURRENCY links=LINKS" "$@"
bench_need "$RUN" "$CONN_RATE" "$CRR" ss-server ss-local

HTTP=8080
PASSWORD=bench-password
e2e_netns NS
e2e_in "$NS" sh -c 'echo "1024 65000" > /proc/sys/net/ipv4/ip_local_port_range'
bench_file_server "$NS" "$SIZE_MIB" $HTTP

# idle_kb PORT: KB of RSS per idle link held through the SOCKS5 port.
idle_kb() {
    local port=$1 pid before after fifo="$E2E_TMP/hold.$1"
    pid=$(bench_listener_pid "$NS" "$port")
    before=$(rss_kib "$pid")
    mkfifo "$fifo"
    e2e_in "$NS" python3 "$SRC/bench/ss/idle_links.py" "$port" "$LINKS" <"$fifo" >"$fifo.out" 2>/dev/null &
    local holder=$!
    exec 7>"$fifo"
    local end=$((SECONDS + 120))
    until grep -q held "$fifo.out" 2>/dev/null; do
        [ $SECONDS -lt $end ] && kill -0 $holder 2>/dev/null || { exec 7>&-; e2e_fail "idle links not held"; }
        sleep 0.2
    done
    sleep 1
    after=$(rss_kib "$pid")
    exec 7>&-
    wait $holder || true
    rm -f "$fifo" "$fifo.out"
    awk -v a="$after" -v b="$before" -v n="$LINKS" 'BEGIN { printf "%.1f", (a - b) / n }'
}

# start_cipher METHOD N: the N-th method's ss-server, ss-local and tarn-run. All start before any
# traffic: the connection storms take ports of the whole local range, and a later listener could find
# its port held by one of their connections.
start_cipher() {
    local method=$1 n=$2
    local server=$((8388 + n * 10)) tarn=$((1080 + n * 10)) local_port=$((1081 + n * 10))
    e2e_bg "$NS" ss-server -s 127.0.0.1 -p $server -k "$PASSWORD" -m "$method" -d 127.0.0.1 -n 65535 >/dev/null 2>&1
    e2e_bg "$NS" ss-local -s 127.0.0.1 -p $server -l $local_port -b 127.0.0.1 -k "$PASSWORD" -m "$method" -n 65535 \
        >/dev/null 2>&1
    bench_proxy_core "$NS" "$n" $tarn "SS = ss, 127.0.0.1, $server, encrypt-method=$method, password=$PASSWORD"
    for port in $server $tarn $local_port; do e2e_wait_tcp "$NS" 127.0.0.1 "$port"; done
}

bench_cipher() {
    local method=$1 n=$2
    local tarn=$((1080 + n * 10)) local_port=$((1081 + n * 10))
    bench_interleaved "$NS" $tarn $local_port "$ROUNDS" "$CONCURRENCY" "$SECONDS_EACH"
    local tt=$BENCH_TP_OURS lt=$BENCH_TP_THEIRS tc=$BENCH_CR_OURS lc=$BENCH_CR_THEIRS ti li
    ti=$(idle_kb $tarn)
    li=$(idle_kb $local_port)
    printf '%-24s %10s %10s %8s %12s %12s %8s %10s %10s %8s\n' "$method" \
        "$(mbs "$tt")" "$(mbs "$lt")" \
        "$(ratio "$tt" "$lt")" "$tc" "$lc" "$(ratio "$tc" "$lc")" "$ti" "$li" "$(ratio "$ti" "$li")"
    bench_crr_line "$method" >>"$E2E_TMP/crr.txt"
}

e2e_log "ss bench: ${SIZE_MIB} MiB downloads, $CONCURRENCY clients x ${SECONDS_EACH}s, $ROUNDS interleaved rounds, $LINKS idle links"
echo
echo "ss (tarn-run socks5 -> ss outbound vs ss-local, same ss-server; LINK_BUFFER_SIZE=${LINK_BUFFER_SIZE:-default})"
printf '%-24s %10s %10s %8s %12s %12s %8s %10s %10s %8s\n' "cipher" "tarn MB/s" "ss-local" "ratio" \
    "tarn conn/s" "ss-local" "ratio" "tarn KB/l" "ss-local" "ratio"
METHODS=(aes-256-gcm chacha20-ietf-poly1305)
for n in "${!METHODS[@]}"; do start_cipher "${METHODS[$n]}" "$n"; done
for n in "${!METHODS[@]}"; do bench_cipher "${METHODS[$n]}" "$n"; done
echo
cat "$E2E_TMP/crr.txt"
