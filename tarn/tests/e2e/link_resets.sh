#!/usr/bin/env bash
# A link that fails ends both of its connections with a reset, so that a program reading to the end
# never takes a cut transfer for a whole one:
#   - SOCKS5 inbound -> Direct: a server that sends 1 MiB and resets reaches the client as every byte
#     and then a reset (not a clean end), and the link line is [Err];
#   - SOCKS5 inbound -> Direct: a client that resets in the middle of its upload reaches the server as
#     a reset;
#   - the TUN road (a client namespace whose default route goes into the device): a server that resets
#     in the middle of a download reaches the client as a reset.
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

# ---- SOCKS5 -> Direct, on loopback in a namespace of its own ----------------------------------------
SOCKS=1080 DOWN=8081 UP=8082
e2e_netns NS
CONF="$E2E_TMP/socks.conf"
e2e_socks_direct_conf "$CONF" $SOCKS
LOG="$E2E_TMP/socks.log"
UPLOADS="$E2E_TMP/uploads"
e2e_bg "$NS" python3 "$PEER" serve-reset 127.0.0.1 $DOWN $MIB
e2e_bg "$NS" python3 "$PEER" serve-read 127.0.0.1 $UP "$UPLOADS"
e2e_bg "$NS" env IS_ENCRYPT_CONF=false "$RUN" "${TARN_ARGS[@]}" "$CONF" >"$LOG" 2>&1
e2e_wait_tcp "$NS" 127.0.0.1 $DOWN
e2e_wait_tcp "$NS" 127.0.0.1 $UP
e2e_wait_tcp "$NS" 127.0.0.1 $SOCKS
# The port checks above were connections too: the upload server logged their clean ends.
e2e_wait_file "$UPLOADS" "^eof 0$" 10
: >"$UPLOADS"

e2e_log "SOCKS5 -> Direct: a server that resets after 1 MiB"
outcome=$(e2e_in "$NS" python3 "$PEER" read 127.0.0.1 $DOWN $SOCKS) || e2e_fail "the client failed"
[ "$outcome" = "reset $MIB" ] || { tail -20 "$LOG" >&2; e2e_fail "the client read: $outcome (wanted: reset $MIB)"; }
e2e_link_line "$LOG" Err Direct "127.0.0.1:$DOWN"

e2e_log "SOCKS5 -> Direct: a client that resets in the middle of its upload"
e2e_in "$NS" python3 "$PEER" upload-reset 127.0.0.1 $UP $((4 * MIB)) $SOCKS || e2e_fail "the uploading client failed"
e2e_wait_file "$UPLOADS" "^(eof|reset) [0-9]+$" 10
grep -q "^reset " "$UPLOADS" || e2e_fail "the server read: $(cat "$UPLOADS") (wanted: a reset)"
e2e_link_line "$LOG" Err Direct "127.0.0.1:$UP"

# ---- the TUN road -------------------------------------------------------------------------------
WEB_IP=198.51.100.80 PORT=8083
e2e_tun_road C S $WEB_IP
e2e_bg "$S" python3 "$PEER" serve-reset $WEB_IP $PORT $MIB
e2e_wait_tcp "$S" $WEB_IP $PORT
TUN_LOG="$E2E_TMP/tun.log"
e2e_tun_core "$C" "$TUN_LOG" -- "${TARN_ARGS[@]}"

e2e_log "TUN -> Direct: a server that resets after 1 MiB"
outcome=$(e2e_in "$C" python3 "$PEER" read $WEB_IP $PORT) || { tail -20 "$TUN_LOG" >&2; e2e_fail "the client failed"; }
[ "$outcome" = "reset $MIB" ] || { tail -20 "$TUN_LOG" >&2; e2e_fail "the client read: $outcome (wanted: reset $MIB)"; }
e2e_link_line "$TUN_LOG" Err Direct "$WEB_IP:$PORT"
e2e_log "failed links end with a reset at both ends (tarn-run ${TARN_ARGS[*]:-single-threaded})"
