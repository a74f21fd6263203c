#!/usr/bin/env bash
# Trojan over TLS, our client against the trojan program's client mode, both in front of the same
# trojan server, inside a network namespace this script creates (root needed). A local sendfile HTTP
# server is downloaded from with curl through each client's SOCKS5 port; runs alternate between the
# two (one interleaved run) and the best of each is kept. Printed in MB/s and as our ratio. Then the
# connect-echo-close rate through each (bench_crr; medians, with an A/A pair of ours).
#
#   bench/trojan/trojan.sh [--size MiB] [--rounds N] [--buffer KiB]
#
# --buffer is our relay buffer per direction (default 2, LINK_BUFFER_SIZE's default). The build
# directory is TARN_BUILD_DIR (default: build/ of this checkout).
set -euo pipefail

SIZE_MIB=1024
ROUNDS=3
BUFFER=2
source "$(dirname "$0")/../lib.sh"
bench_options "size=SIZE_MIB rounds=ROUNDS buffer=BUFFER" "$@"
FRONT="$TARN_BUILD_DIR/bench/trojan/bench_trojan_front"
bench_need "$FRONT" "$CRR" trojan

HTTP=8080
SERVER=8443
OURS=1080
THEIRS=1081
FALLBACK=8081
PASSWORD=bench-password
e2e_netns NS

# Test CA and a "localhost" certificate it issued.
PKI="$E2E_TMP/pki"
mkdir -p "$PKI"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj "/CN=bench ca" \
    -keyout "$PKI/ca.key" -out "$PKI/ca.pem" -addext basicConstraints=critical,CA:TRUE 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
    -keyout "$PKI/server.key" -out "$PKI/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n' >"$PKI/ext"
openssl x509 -req -in "$PKI/server.csr" -CA "$PKI/ca.pem" -CAkey "$PKI/ca.key" -CAcreateserial -days 30 \
    -extfile "$PKI/ext" -out "$PKI/server.pem" 2>/dev/null
cat "$PKI/server.pem" "$PKI/ca.pem" >"$PKI/chain.pem"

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
e2e_bg "$NS" "$FRONT" $OURS $SERVER "$PKI/ca.pem" "$PASSWORD" "$BUFFER" >"$E2E_TMP/front.log" 2>&1
for port in $SERVER $THEIRS $OURS; do e2e_wait_tcp "$NS" 127.0.0.1 "$port"; done

URL="http://127.0.0.1:$HTTP/big.bin"
speed() { local s; s=$(e2e_in "$NS" "${CURL[@]}" --socks5 "127.0.0.1:$1" "$URL"); echo "${s%.*}"; }

e2e_log "${SIZE_MIB} MiB downloads, $ROUNDS interleaved rounds"
best_ours=0
best_theirs=0
for i in $(seq "$ROUNDS"); do
    o=$(speed $OURS)
    t=$(speed $THEIRS)
    e2e_log "  round $i: ours $(mbs "$o") MB/s, trojan client $(mbs "$t") MB/s"
    [ "$o" -gt "$best_ours" ] && best_ours=$o
    [ "$t" -gt "$best_theirs" ] && best_theirs=$t
done

# Connect-echo-close rate (bench_crr), ours measured twice per round for an A/A pair.
CRR_SECONDS=3
o_crr=() t_crr=() a_crr=()
for i in $(seq "$ROUNDS"); do
    o_crr+=("$(bench_crr "$NS" $OURS $CRR_SECONDS)")
    t_crr+=("$(bench_crr "$NS" $THEIRS $CRR_SECONDS)")
    a_crr+=("$(bench_crr "$NS" $OURS $CRR_SECONDS)")
done
crr_ours=$(printf '%s\n' "${o_crr[@]}" | median)
crr_theirs=$(printf '%s\n' "${t_crr[@]}" | median)
crr_aa=$(ratio "$(printf '%s\n' "${a_crr[@]}" | median)" "$crr_ours")

echo
echo "trojan over TLS to the trojan server (relay buffer ${BUFFER} KiB on our side), best of $ROUNDS"
printf '%-22s %10s %8s\n' "" "MB/s" "ratio"
printf '%-22s %10s %8s\n' "trojan client" "$(mbs "$best_theirs")" "1.00"
printf '%-22s %10s %8s\n' "ours" "$(mbs "$best_ours")" \
    "$(ratio "$best_ours" "$best_theirs")"
echo
printf 'connect-echo-close (one client, 1-byte echo), medians of %s rounds: ours %s/s, trojan client %s/s, ratio %s (A/A %s)\n' \
    "$ROUNDS" "$crr_ours" "$crr_theirs" "$(ratio "$crr_ours" "$crr_theirs")" "$crr_aa"
