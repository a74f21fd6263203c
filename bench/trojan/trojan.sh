#!/usr/bin/env bash
# Trojan over TLS: our SOCKS5 inbound -> trojan conf line (tarn-run) against the trojan program's
# client mode, both in front of the same trojan server, inside a network namespace this script creates
# (root needed). Both clients verify the server's certificate ("localhost") against the test CA and
# resume the TLS sessions the server gives (the trojan client with reuse_session, as its example
# configuration has it). A second tarn-run with the same configuration makes the A/A pair, whose ratio shows
# the noise of the run. Runs are interleaved (tarn, tarn2, trojan, then the order turned by one each
# round):
#   1. throughput: a large download with curl through the SOCKS5 port from a local sendfile HTTP
#      server (median of the rounds), MB/s;
#   2. connection rate: small HTTP requests by N concurrent clients (bench_socks_conn_rate --close-by
#      client: request, answer, the client closes, as netperf's TCP_CRR does), each a new connection
#      (and TLS handshake) through the SOCKS5 port, connections/s;
#   3. connect-echo-close rate: one client thread, SOCKS5 CONNECT, a 1-byte echo, close (bench_crr).
# Ratios are tarn-run / trojan, and tarn-run / tarn2 (A/A); the last columns are the CPU time each
# client process used per connection in the rate rounds.
#
#   bench/trojan/trojan.sh [--size MiB] [--rounds N] [--seconds S] [--concurrency N] [--threads N]
#                          [--peer-cores N]
#
# --threads runs tarn-run on N worker threads (default: single-threaded, as the host runs the core; the
# trojan client runs on one thread).
# The environment reaches tarn-run, so options apply (e.g. LINK_BUFFER_SIZE=64). The build directory
# is TARN_BUILD_DIR (default: build/ of this checkout).
set -euo pipefail

source "$(dirname "$0")/../lib.sh"
bench_pair_options trojan "$@"

HTTP=8080
SERVER=65100
OURS=65101
OURS2=65102
THEIRS=65103
FALLBACK=65104
PASSWORD=bench-password
PKI="$E2E_TMP/pki"
e2e_test_pki "$PKI"
e2e_netns NS
e2e_in "$NS" sh -c 'echo "1024 65000" > /proc/sys/net/ipv4/ip_local_port_range'

cat >"$E2E_TMP/server.json" <<EOF2
{"run_type": "server", "local_addr": "127.0.0.1", "local_port": $SERVER, "remote_addr": "127.0.0.1",
 "remote_port": $FALLBACK, "password": ["$PASSWORD"], "log_level": 2,
 "ssl": {"cert": "$PKI/chain.pem", "key": "$PKI/server.key", "key_password": "", "prefer_server_cipher": true,
         "alpn": ["http/1.1"], "reuse_session": true, "session_ticket": false, "session_timeout": 600,
         "plain_http_response": "", "curves": "", "dhparam": ""},
 "tcp": {"prefer_ipv4": true, "no_delay": true, "keep_alive": true, "reuse_port": false, "fast_open": false,
         "fast_open_qlen": 20},
 "mysql": {"enabled": false, "server_addr": "127.0.0.1", "server_port": 3306, "database": "", "username": "",
           "password": "", "cafile": ""}}
EOF2
cat >"$E2E_TMP/client.json" <<EOF2
{"run_type": "client", "local_addr": "127.0.0.1", "local_port": $THEIRS, "remote_addr": "127.0.0.1",
 "remote_port": $SERVER, "password": ["$PASSWORD"], "log_level": 2,
 "ssl": {"verify": true, "verify_hostname": true, "cert": "$PKI/ca.pem", "sni": "localhost",
         "alpn": ["http/1.1"], "reuse_session": true, "session_ticket": false, "curves": ""},
 "tcp": {"no_delay": true, "keep_alive": true, "reuse_port": false, "fast_open": false, "fast_open_qlen": 20}}
EOF2

bench_file_server "$NS" "$SIZE_MIB" $HTTP
e2e_bg "$NS" trojan -c "$E2E_TMP/server.json" >"$E2E_TMP/server.log" 2>&1
e2e_bg "$NS" trojan -c "$E2E_TMP/client.json" >"$E2E_TMP/client.log" 2>&1
LINE="T = trojan, 127.0.0.1, $SERVER, password=$PASSWORD, sni=localhost, tls-cert=$PKI/ca.pem"
bench_proxy_core "$NS" 0 $OURS "$LINE"
bench_proxy_core "$NS" 1 $OURS2 "$LINE"
for port in $SERVER $THEIRS $OURS $OURS2; do e2e_wait_tcp "$NS" 127.0.0.1 "$port"; done

e2e_log "trojan bench: ${SIZE_MIB} MiB downloads, $CONCURRENCY clients x ${SECONDS_EACH}s, $ROUNDS interleaved rounds"
echo
echo "trojan over TLS (tarn-run socks5 -> trojan line vs the trojan client, same trojan server; medians)"
bench_pair_header trojan
bench_pair_row "trojan+tls" "$NS" "$ROUNDS" "$CONCURRENCY" "$SECONDS_EACH" $OURS $OURS2 $THEIRS
