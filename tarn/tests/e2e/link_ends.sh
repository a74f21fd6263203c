#!/usr/bin/env bash
# How links end while their peers take their time, and when the core stops:
#   - the TUN road (a client namespace whose default route goes into the device), TCP_DOWNLINK_TIMEOUT=2:
#     an application that sends its request, ends its sending side and reads a 2 MiB answer slowly
#     (16 KiB every 50 ms, some 6 s) gets every byte and the end, and the link line is [OK]: what it
#     acknowledges counts as movement, also while the rest of the answer waits in the packet stack after
#     the server's end;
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

# ---- the TUN road: a slow reader -----------------------------------------------------------------
WEB_IP=198.51.100.81 PORT=8084 ANSWER=$((2 * MIB))
e2e_tun_road C S $WEB_IP
e2e_bg "$S" python3 "$PEER" serve-send $WEB_IP $PORT $ANSWER
e2e_wait_tcp "$S" $WEB_IP $PORT
TUN_LOG="$E2E_TMP/tun.log"
e2e_tun_core "$C" "$TUN_LOG" TCP_DOWNLINK_TIMEOUT=2 -- "${TARN_ARGS[@]}"

e2e_log "TUN -> Direct: a half-closed client that reads 2 MiB slowly"
outcome=$(e2e_in "$C" python3 "$PEER" read-slowly $WEB_IP $PORT 16384 50 -) ||
    { tail -20 "$TUN_LOG" >&2; e2e_fail "the client failed"; }
[ "$outcome" = "eof $ANSWER" ] || { tail -20 "$TUN_LOG" >&2; e2e_fail "the client read: $outcome (wanted: eof $ANSWER)"; }
e2e_link_line "$TUN_LOG" OK Direct "$WEB_IP:$PORT"

# ---- SOCKS5 -> Direct: a stop in the middle of a download --------------------------------------------
SOCKS=1080 DOWN=8085
e2e_netns NS
CONF="$E2E_TMP/socks.conf"
e2e_socks_direct_conf "$CONF" $SOCKS
LOG="$E2E_TMP/socks.log"
e2e_bg "$NS" python3 "$PEER" serve-send 127.0.0.1 $DOWN $((64 * MIB))
e2e_bg "$NS" env IS_ENCRYPT_CONF=false "$RUN" "${TARN_ARGS[@]}" "$CONF" >"$LOG" 2>&1
CORE=${E2E_PIDS[-1]}
e2e_wait_tcp "$NS" 127.0.0.1 $DOWN
e2e_wait_tcp "$NS" 127.0.0.1 $SOCKS

e2e_log "SOCKS5 -> Direct: the core stops in the middle of a 64 MiB download"
MARK="$E2E_TMP/downloading" OUT="$E2E_TMP/download.out"
e2e_bg "$NS" python3 "$PEER" read-slowly 127.0.0.1 $DOWN 65536 10 "$MARK" $SOCKS >"$OUT"
end=$((SECONDS + 20))
until [ -e "$MARK" ]; do
    [ $SECONDS -lt $end ] || e2e_fail "the download did not start"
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
e2e_log "slow readers get every byte, a stop resets its links (tarn-run ${TARN_ARGS[*]:-single-threaded})"
