#!/usr/bin/env bash
# How links end while their peers take their time, and when the core stops. The cores run with idle
# limits of 2 s each way (TCP_DOWNLINK_TIMEOUT, TCP_UPLINK_TIMEOUT); the slow peers take 16 KiB every
# 50 ms, so 2 MiB last them some 6 s:
#   - the TUN road (a client namespace whose default route goes into the device): an application that
#     sends its request, ends its sending side and reads a 2 MiB answer slowly gets every byte and the
#     end, and the link line is [OK]: what it acknowledges counts as movement, also while the rest of
#     the answer waits in the packet stack after the server's end;
#   - on the TUN road and over SOCKS5 inbound -> Direct, two exchanges side by side, each a link of its
#     own, where one direction waits, silent, while the other delivers long after its end:
#       - a client sends 2 MiB and ends its sending side; the server reads them slowly (64 KiB receive
#         buffer) and then answers "got N": the client reads that answer and the end, the answer meets
#         no closed connection, and the link line is [OK];
#       - the mirror: the server sends 2 MiB and ends its sending side; the client reads them slowly and
#         then replies "thanks" and ends its own: the server reads the reply and the end, [OK];
#   - SOCKS5 inbound -> Direct: the core stopped (SIGTERM) in the middle of a 64 MiB download reaches
#     the client as a reset, not a clean end; the core exits 0 and logs no error.
# Arguments after the script name go to tarn-run (e.g. --threads 4 for a runtime on a pool).
source "$(dirname "$0")/lib.sh"
e2e_require_root
e2e_require_programs python3

RUN="$TARN_BUILD_DIR/tarn/ffi/tarn-run"
PEER="$TARN_SOURCE_DIR/tarn/tests/e2e/reset_peer.py"
[ -x "$RUN" ] || e2e_fail "missing $RUN"
[ -c /dev/net/tun ] || e2e_fail "no /dev/net/tun"
TARN_ARGS=("$@")
MIB=$((1024 * 1024))
# The slow peers' pace, and what they take at that pace in the exchanges of slow_exchanges.
SLICE=16384 PAUSE=50 SLOW=$((2 * MIB))
LIMITS=(TCP_DOWNLINK_TIMEOUT=2 TCP_UPLINK_TIMEOUT=2)
ANSWERS=8086 HEARS=8087

# slow_servers NS HOST TAG: the servers of slow_exchanges in NS on HOST: serve-answer at port ANSWERS
# and serve-send-hear at port HEARS, their outcomes in $E2E_TMP/TAG-answer.server and TAG-hear.server.
# Returns once both listen, with the line that the waiting's own connection left dropped.
slow_servers() {
    local ns=$1 host=$2 tag=$3
    e2e_bg "$ns" python3 "$PEER" serve-answer "$host" $ANSWERS $SLICE $PAUSE "$E2E_TMP/$tag-answer.server"
    e2e_bg "$ns" python3 "$PEER" serve-send-hear "$host" $HEARS $SLOW "$E2E_TMP/$tag-hear.server"
    e2e_wait_tcp "$ns" "$host" $ANSWERS
    e2e_wait_tcp "$ns" "$host" $HEARS
    local f
    for f in "$E2E_TMP/$tag-answer.server" "$E2E_TMP/$tag-hear.server"; do
        e2e_wait_file "$f" . 10
        : >"$f"
    done
}

# slow_exchanges ROAD NS HOST TAG LOG [SOCKS_PORT]: clients in NS run both exchanges at once with the
# servers that slow_servers started on HOST under TAG: the upload of SLOW bytes then the answer, and the
# download of SLOW bytes read slowly then the reply. Each client and each server must read what the
# other sent and the end, and each link line in LOG must be [OK].
slow_exchanges() {
    local road=$1 ns=$2 host=$3 tag=$4 log=$5 socks=("${@:6}")
    e2e_log "$road: an answer after a slow upload, a reply after a slow download"
    e2e_bg "$ns" python3 "$PEER" upload "$host" $ANSWERS $SLOW "${socks[@]}" >"$E2E_TMP/$tag-answer.client"
    e2e_bg "$ns" python3 "$PEER" read-slowly-reply "$host" $HEARS $SLICE $PAUSE "${socks[@]}" \
        >"$E2E_TMP/$tag-hear.client"
    expect_ends "$road, the answer after a slow upload" "$tag-answer" "eof got $SLOW" "read $SLOW, answer taken" \
        "$log" "$host:$ANSWERS"
    expect_ends "$road, the reply after a slow download" "$tag-hear" "eof $SLOW" "eof thanks" "$log" "$host:$HEARS"
}

# expect_ends WHAT NAME CLIENT SERVER LOG DESTINATION: waits for the outcome of an exchange's client (in
# $E2E_TMP/NAME.client), then of its server (NAME.server); they must be CLIENT and SERVER, and LOG must
# hold the link line [OK] to DESTINATION.
expect_ends() {
    local what=$1 name=$2 log=$5 dest=$6 client server
    e2e_wait_file "$E2E_TMP/$name.client" "^(eof|reset|failed) " 40
    e2e_wait_file "$E2E_TMP/$name.server" . 10
    client=$(cat "$E2E_TMP/$name.client")
    server=$(cat "$E2E_TMP/$name.server")
    if [ "$client" != "$3" ] || [ "$server" != "$4" ]; then
        tail -20 "$log" >&2
        e2e_fail "$what: the client read '$client' (wanted: '$3'), the server '$server' (wanted: '$4')"
    fi
    e2e_link_line "$log" OK Direct "$dest"
}

# ---- the TUN road: slow readers ------------------------------------------------------------------
WEB_IP=198.51.100.81 PORT=8084 ANSWER=$((2 * MIB))
e2e_tun_road C S $WEB_IP
e2e_bg "$S" python3 "$PEER" serve-send $WEB_IP $PORT $ANSWER
e2e_wait_tcp "$S" $WEB_IP $PORT
slow_servers "$S" $WEB_IP tun
TUN_LOG="$E2E_TMP/tun.log"
e2e_tun_core "$C" "$TUN_LOG" "${LIMITS[@]}" -- "${TARN_ARGS[@]}"

e2e_log "TUN -> Direct: a half-closed client that reads 2 MiB slowly"
outcome=$(e2e_in "$C" python3 "$PEER" read-slowly $WEB_IP $PORT $SLICE $PAUSE -) ||
    { tail -20 "$TUN_LOG" >&2; e2e_fail "the client failed"; }
[ "$outcome" = "eof $ANSWER" ] || { tail -20 "$TUN_LOG" >&2; e2e_fail "the client read: $outcome (wanted: eof $ANSWER)"; }
e2e_link_line "$TUN_LOG" OK Direct "$WEB_IP:$PORT"
slow_exchanges "TUN -> Direct" "$C" $WEB_IP tun "$TUN_LOG"

# ---- SOCKS5 -> Direct: slow readers, and a stop in the middle of a download --------------------------
SOCKS=1080 DOWN=8085
e2e_netns NS
CONF="$E2E_TMP/socks.conf"
e2e_socks_direct_conf "$CONF" $SOCKS
LOG="$E2E_TMP/socks.log"
e2e_bg "$NS" python3 "$PEER" serve-send 127.0.0.1 $DOWN $((64 * MIB))
e2e_wait_tcp "$NS" 127.0.0.1 $DOWN
slow_servers "$NS" 127.0.0.1 socks
e2e_bg "$NS" env IS_ENCRYPT_CONF=false "${LIMITS[@]}" "$RUN" "${TARN_ARGS[@]}" "$CONF" >"$LOG" 2>&1
CORE=${E2E_PIDS[-1]}
e2e_wait_tcp "$NS" 127.0.0.1 $SOCKS

slow_exchanges "SOCKS5 -> Direct" "$NS" 127.0.0.1 socks "$LOG" $SOCKS

e2e_log "SOCKS5 -> Direct: the core stops in the middle of a 64 MiB download"
MARK="$E2E_TMP/downloading" OUT="$E2E_TMP/download.out"
e2e_bg "$NS" python3 "$PEER" read-slowly 127.0.0.1 $DOWN 65536 10 "$MARK" $SOCKS >"$OUT"
# The first bytes, or the client's outcome when it ended without any.
end=$((SECONDS + 60))
until [ -e "$MARK" ]; do
    if [ $SECONDS -ge $end ] || grep -q . "$OUT"; then
        tail -20 "$LOG" >&2
        e2e_fail "the download did not start (the client read: $(cat "$OUT"))"
    fi
    sleep 0.1
done
e2e_stop_core "$CORE" "$LOG"
e2e_wait_file "$OUT" "^(reset|eof) [0-9]+$" 10
grep -q "^reset " "$OUT" || e2e_fail "the client read: $(cat "$OUT") (wanted: a reset)"
e2e_link_line "$LOG" Err Direct "127.0.0.1:$DOWN"
if grep -q "\[ERROR\]" "$LOG"; then
    grep "\[ERROR\]" "$LOG" >&2
    e2e_fail "the stop logged an error"
fi
e2e_log "slow readers get every byte, answers and replies after slow deliveries arrive, a stop resets its" \
    "links (tarn-run ${TARN_ARGS[*]:-single-threaded})"
