#!/usr/bin/env bash
# The SOCKS5 inbound routing to "direct", as a user drives it, against the same work done without a
# proxy and through microsocks (another SOCKS5 server), all inside a network namespace this script
# creates (root needed):
#   1. throughput: one large download with curl from a local sendfile HTTP server, straight, through
#      tarn-run and through microsocks (best of three each); printed in MB/s and as ratios to straight;
#   2. connection rate: small HTTP requests by N concurrent clients (bench_socks_conn_rate), each a
#      new connection, straight, through tarn-run and through microsocks; printed in connections/s
#      and as ratios.
#
#   bench/socks_direct/socks_direct.sh [--threads N] [--size MiB] [--seconds S] [--concurrency N]
#                                      [--body BYTES] [--loglevel LEVEL]
#
# --threads is handed to tarn-run (a runtime on a pool of N threads; default: single-threaded);
# --loglevel is the conf's loglevel (default info: the per-link line is written, to a file). The
# environment reaches tarn-run, so options apply (e.g. LINK_BUFFER_SIZE=64). The build directory is
# TARN_BUILD_DIR (default: build/ of this checkout).
set -euo pipefail

THREADS=0
SIZE_MIB=512
SECONDS_EACH=5
CONCURRENCY=32
BODY=1024
LOGLEVEL=info
source "$(dirname "$0")/../lib.sh"
bench_options "threads=THREADS size=SIZE_MIB seconds=SECONDS_EACH concurrency=CONCURRENCY body=BODY loglevel=LOGLEVEL" "$@"
bench_need "$RUN" "$CONN_RATE" microsocks

HTTP=8080
TARN=1080
MICRO=1081
# The namespace's hosts file gives microsocks the name; tarn-run has it from its [Host] section.
e2e_netns NS "127.0.0.1 files.test"
# Thousands of short connections per second: a wide port range (TIME_WAIT on loopback is reused).
e2e_in "$NS" sh -c 'echo "1024 65000" > /proc/sys/net/ipv4/ip_local_port_range'

CONF="$E2E_TMP/tarn.conf"
bench_socks_conf "$CONF" $TARN "Direct = direct" "$LOGLEVEL"
printf '[Host]\nfiles.test = 127.0.0.1\n' >>"$CONF"
run_args=()
[ "$THREADS" -gt 0 ] && run_args=(--threads "$THREADS")

bench_file_server "$NS" "$SIZE_MIB" $HTTP
e2e_bg "$NS" env IS_ENCRYPT_CONF=false "$RUN" "${run_args[@]}" "$CONF" >"$E2E_TMP/tarn.log" 2>&1
e2e_bg "$NS" microsocks -i 127.0.0.1 -p $MICRO >/dev/null 2>&1
for port in $TARN $MICRO; do e2e_wait_tcp "$NS" 127.0.0.1 "$port"; done

# best_of_3 curl-args...: the highest download speed of three runs, in bytes per second.
best_of_3() {
    local best=0 s
    for _ in 1 2 3; do
        s=$(e2e_in "$NS" "${CURL[@]}" "$@")
        s=${s%.*}
        [ "$s" -gt "$best" ] && best=$s
    done
    echo "$best"
}

# conn_rate args...: connections per second of the client.
conn_rate() {
    local out
    out=$(e2e_in "$NS" "$CONN_RATE" --concurrency "$CONCURRENCY" --seconds "$SECONDS_EACH" --body "$BODY" "$@")
    e2e_log "  $out"
    awk '{print $2}' <<<"$out"
}

URL="http://files.test:$HTTP/big.bin"
e2e_log "throughput: ${SIZE_MIB} MiB download, best of 3"
direct=$(best_of_3 "http://127.0.0.1:$HTTP/big.bin")
tarn=$(best_of_3 --socks5-hostname 127.0.0.1:$TARN "$URL")
micro=$(best_of_3 --socks5-hostname 127.0.0.1:$MICRO "$URL")

e2e_log "connection rate: $CONCURRENCY clients, $BODY-byte answers, $SECONDS_EACH s each"
c_direct=$(conn_rate)
c_tarn=$(conn_rate --socks 127.0.0.1:$TARN --name files.test)
c_micro=$(conn_rate --socks 127.0.0.1:$MICRO --name files.test)

mode="single-threaded"
[ "$THREADS" -gt 0 ] && mode="--threads $THREADS"
echo
echo "socks_direct (tarn-run $mode, loglevel $LOGLEVEL, LINK_BUFFER_SIZE=${LINK_BUFFER_SIZE:-default})"
printf '%-22s %12s %10s %16s %10s\n' "" "MB/s" "ratio" "connections/s" "ratio"
printf '%-22s %12s %10s %16s %10s\n' "straight" "$(mbs "$direct")" "1.00" "$c_direct" "1.00"
printf '%-22s %12s %10s %16s %10s\n' "tarn-run socks5" "$(mbs "$tarn")" "$(ratio "$tarn" "$direct")" \
    "$c_tarn" "$(ratio "$c_tarn" "$c_direct")"
printf '%-22s %12s %10s %16s %10s\n' "microsocks" "$(mbs "$micro")" "$(ratio "$micro" "$direct")" \
    "$c_micro" "$(ratio "$c_micro" "$c_direct")"
