#!/usr/bin/env bash
# The composite outbounds over TCP, through one core whose SOCKS5 inbound curl uses, each routed by the
# name curl asks for. Everything runs in one namespace whose hosts file knows the test names.
#   1. chain of two SOCKS5 hops (two microsocks): the first hop is asked for the second hop's address,
#      the second for the destination; the download is byte-exact;
#   2. static "rr" over three redirect actors to three servers that answer their own id: sequential
#      requests go A, B, C, A, B, C; 300 requests, 20 at a time, spread 100/100/100, each answer is
#      for the name its request asked for and each request has its one link line;
#   3. try-all with a fast first actor never connects to the second (a 2 s stagger);
#   4. try-all whose first actor hangs in its handshake is served by the second right after the
#      stagger (0.5 s), long before any time limit.
source "$(dirname "$0")/lib.sh"
e2e_require_root

RUN="$TARN_BUILD_DIR/tarn/ffi/tarn-run"
[ -x "$RUN" ] || e2e_fail "missing $RUN"
e2e_require_programs microsocks curl python3
ID_SERVER="$(dirname "$0")/id_server.py"

e2e_netns NS "127.0.0.1 web.chain.test"

# Ports are fixed: the namespace is this run's own.
HTTP=18080          # the file server behind the chain
HOP_A=11080         # microsocks, first hop
HOP_B=11081         # microsocks, second hop
ID_A=18081          # the servers that answer their id
ID_B=18082
ID_C=18083
QUIET=18084         # try-all's second actor when the first is fast: must never be reached
SILENT=18085        # a SOCKS5 "server" that accepts and never answers
CORE=12080          # the core's SOCKS5 inbound

mkdir -p "$E2E_TMP/www"
head -c $((4 * 1024 * 1024)) /dev/urandom > "$E2E_TMP/www/blob"
want=$(sha256sum < "$E2E_TMP/www/blob")

e2e_bg "$NS" python3 "$(dirname "$0")/file_server.py" "$E2E_TMP/www" 127.0.0.1 "$HTTP"
e2e_bg "$NS" microsocks -i 127.0.0.1 -p "$HOP_A" > "$E2E_TMP/hop_a.log" 2>&1
e2e_bg "$NS" microsocks -i 127.0.0.1 -p "$HOP_B" > "$E2E_TMP/hop_b.log" 2>&1
# The id servers log each connection they accept to $E2E_TMP/<id>.log.
e2e_bg "$NS" python3 "$ID_SERVER" 127.0.0.1 "$E2E_TMP" "$ID_A:A" "$ID_B:B" "$ID_C:C" "$QUIET:Quiet" \
    "$SILENT:Silent:silent"

CONF="$E2E_TMP/tarn.conf"
cat > "$CONF" <<CONF
[General]
loglevel = trace
dns-server = 127.0.0.1
socks-interface = 127.0.0.1
socks-port = $CORE
[Proxy]
Reject = reject
HopA = socks, 127.0.0.1, $HOP_A
HopB = socks, 127.0.0.1, $HOP_B
RA = redirect, 127.0.0.1, $ID_A
RB = redirect, 127.0.0.1, $ID_B
RC = redirect, 127.0.0.1, $ID_C
Quiet = redirect, 127.0.0.1, $QUIET
Silent = socks, 127.0.0.1, $SILENT
[Proxy Group]
Hops = chain, HopA, HopB
Spread = static, RA, RB, RC, method=rr
Fast = tryall, RA, Quiet, delay-base=2000
Dead = tryall, Silent, RB, delay-base=500
[Rule]
DOMAIN-SUFFIX, chain.test, Hops
DOMAIN-SUFFIX, rr.test, Spread
DOMAIN-SUFFIX, fast.test, Fast
DOMAIN-SUFFIX, dead.test, Dead
FINAL, Reject
CONF
LOG="$E2E_TMP/tarn.log"
e2e_bg "$NS" env IS_ENCRYPT_CONF=false LOG_NO_COLOR=true "$RUN" "$CONF" > "$LOG" 2>&1
CORE_PID=${E2E_PIDS[-1]}
for port in "$HTTP" "$HOP_A" "$HOP_B" "$ID_A" "$ID_B" "$ID_C" "$QUIET" "$SILENT" "$CORE"; do
    e2e_wait_tcp "$NS" 127.0.0.1 "$port" 60
done

# curl through the core's SOCKS5 inbound, the name left to the core.
CURL=("${E2E_NO_PROXY_ENV[@]}" curl -sS -f -m 30 --socks5-hostname "127.0.0.1:$CORE")
# get NAME: the answer of http://NAME/ through the core.
get() {
    e2e_in "$NS" "${CURL[@]}" "http://$1/"
}
# link_lines OUTBOUND: the destinations of the OK link lines of that outbound, one per line.
link_lines() {
    grep -o "\] \[OK\] \[tcp\] \[[^]]*\] \[$1\] .*" "$LOG" | sed 's/.* //' || true
}

e2e_log "1. chain of two SOCKS5 hops"
e2e_in "$NS" "${CURL[@]}" -o "$E2E_TMP/blob" "http://web.chain.test:$HTTP/blob" || e2e_fail "download through the chain failed: $(tail -5 "$LOG")"
[ "$(sha256sum < "$E2E_TMP/blob")" = "$want" ] || e2e_fail "download through the chain differs"
e2e_wait_file "$E2E_TMP/hop_a.log" "connected to 127.0.0.1:$HOP_B"
e2e_wait_file "$E2E_TMP/hop_b.log" "connected to web.chain.test:$HTTP"
if grep -q "web.chain.test" "$E2E_TMP/hop_a.log"; then e2e_fail "the first hop was asked for the destination"; fi
e2e_wait_file "$LOG" "\] \[OK\] \[tcp\] \[[^]]*\] \[Hops\] .* web.chain.test:$HTTP\$"

e2e_log "2. static rr: sequential sessions go round in order"
order=""
for i in 1 2 3 4 5 6; do
    answer=$(get "seq-$i.rr.test") || e2e_fail "request $i through Spread failed: $(tail -5 "$LOG")"
    [ "$answer" = "${answer%% *} seq-$i.rr.test" ] || e2e_fail "answer '$answer' is not for seq-$i.rr.test"
    order+=${answer%% *}
done
[ "$order" = "ABCABC" ] || e2e_fail "round robin went $order, not ABCABC"

e2e_log "2. static rr: 300 requests, 20 at a time"
mkdir "$E2E_TMP/rr"
seq 1 300 | e2e_in "$NS" xargs -P 20 -I{} "${CURL[@]}" -o "$E2E_TMP/rr/{}" "http://req-{}.rr.test/" || e2e_fail "some concurrent request failed: $(tail -5 "$LOG")"
e2e_log "300 requests answered"
declare -A spread=()
for i in $(seq 1 300); do
    read -r id host < "$E2E_TMP/rr/$i" || e2e_fail "no answer for request $i"
    [ "$host" = "req-$i.rr.test" ] || e2e_fail "request $i was answered for '$host'"
    spread[$id]=$((${spread[$id]:-0} + 1))
done
[ "${spread[A]:-0}/${spread[B]:-0}/${spread[C]:-0}" = "100/100/100" ] ||
    e2e_fail "300 sessions spread ${spread[A]:-0}/${spread[B]:-0}/${spread[C]:-0} over A/B/C"
# Each request has exactly one OK link line (a line is written when its link has ended).
end=$((SECONDS + 20))
until [ "$(link_lines Spread | grep -c '^req-')" -ge 300 ]; do
    [ $SECONDS -lt $end ] || e2e_fail "only $(link_lines Spread | grep -c '^req-') link lines for 300 requests"
    sleep 0.1
done
link_lines Spread | grep '^req-' | sort > "$E2E_TMP/spread.got"
seq 1 300 | sed 's/.*/req-&.rr.test:80/' | sort > "$E2E_TMP/spread.want"
cmp -s "$E2E_TMP/spread.got" "$E2E_TMP/spread.want" ||
    e2e_fail "link lines differ from one per request: $(diff "$E2E_TMP/spread.want" "$E2E_TMP/spread.got" | head)"
if grep -q "\[Err\] \[tcp\] \[[^]]*\] \[Spread\]" "$LOG"; then e2e_fail "a session through Spread failed"; fi

e2e_log "3. try-all: a fast first actor, the second never connects"
quiet_before=$(wc -l < "$E2E_TMP/Quiet.log")
answer=$(get "one.fast.test") || e2e_fail "request through Fast failed: $(tail -5 "$LOG")"
[ "$answer" = "A one.fast.test" ] || e2e_fail "Fast answered '$answer'"
# Past the second attempt's start, had it not been abandoned.
sleep 2.5
[ "$(wc -l < "$E2E_TMP/Quiet.log")" = "$quiet_before" ] || e2e_fail "try-all connected to its second actor"
e2e_wait_file "$LOG" "\] \[OK\] \[tcp\] \[[^]]*\] \[Fast\] .* one.fast.test:80\$"

e2e_log "4. try-all: a first actor that hangs, the second serves after the stagger"
silent_before=$(wc -l < "$E2E_TMP/Silent.log")
answer=$(get "one.dead.test") || e2e_fail "request through Dead failed: $(tail -5 "$LOG")"
[ "$answer" = "B one.dead.test" ] || e2e_fail "Dead answered '$answer'"
[ "$(wc -l < "$E2E_TMP/Silent.log")" -gt "$silent_before" ] || e2e_fail "the first actor was never tried"
# How long the core took to have an actor connected, as its link line tells (its first time): a clock
# around curl would add the start of curl and of its namespace, which a loaded machine stretches.
served="\] \[OK\] \[tcp\] \[[^]]*\] \[Dead\] \[[0-9]+ms\] .* one.dead.test:80\$"
e2e_wait_file "$LOG" "$served" 10
ms=$(grep -E "$served" "$LOG" | tail -1 | sed -E 's/.*\[Dead\] \[([0-9]+)ms\].*/\1/')
[ "$ms" -ge 450 ] || e2e_fail "served after ${ms} ms: the second actor did not wait for its turn"
[ "$ms" -lt 3000 ] || e2e_fail "served only after ${ms} ms"
e2e_log "served after ${ms} ms"

e2e_stop_core "$CORE_PID" "$LOG"
e2e_log "ok"
