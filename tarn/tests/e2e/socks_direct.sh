#!/usr/bin/env bash
# The first proxy as a person uses it: tarn-run opens a SOCKS5 inbound on loopback and sends everything
# to the direct outbound; curl fetches files from a local HTTP server through it.
#   - a 50 MB file arrives byte-exact, by a name only the conf's [Host] section knows (another name fails);
#   - a request to a bare IP with a Host: header is logged (and routed) under the sniffed name;
#   - a domain ruled to "reject" fails while other domains pass;
#   - 200 simultaneous downloads all arrive byte-exact;
#   - SIGTERM ends the process cleanly: exit 0, "removed runtime" in the trace log, nothing left over.
# Arguments after the script name go to tarn-run (e.g. --threads 4 for a runtime on a pool).
source "$(dirname "$0")/lib.sh"
e2e_require_root

RUN="$TARN_BUILD_DIR/tarn/ffi/tarn-run"
SERVER="$TARN_SOURCE_DIR/tarn/tests/e2e/file_server.py"
[ -x "$RUN" ] || e2e_fail "missing $RUN"
TARN_ARGS=("$@")

# Ports are fixed: the namespace is this run's own.
SOCKS=1080
HTTP=8080
CONCURRENT=200

# The namespace's hosts file knows none of the test names: only the core's own resolver can answer them.
e2e_netns NS

DATA="$E2E_TMP/data"
OUT="$E2E_TMP/out"
mkdir -p "$DATA" "$OUT"
head -c $((50 * 1000 * 1000)) /dev/urandom >"$DATA/big.bin"
for i in 0 1 2 3; do head -c $((256 * 1024)) /dev/urandom >"$DATA/small$i.bin"; done
declare -A SUM
for f in "$DATA"/*.bin; do SUM[$(basename "$f")]=$(sha256sum <"$f" | cut -d' ' -f1); done

CONF="$E2E_TMP/tarn.conf"
cat >"$CONF" <<EOF
[General]
loglevel = trace
dns-server = 127.0.0.1
socks-interface = 127.0.0.1
socks-port = $SOCKS
[Proxy]
Direct = direct
Reject = reject
[Rule]
DOMAIN-SUFFIX, blocked.test, Reject
FINAL, Direct
[Host]
files.test = 127.0.0.1
sniffed.test = 127.0.0.1
www.blocked.test = 127.0.0.1
EOF

LOG="$E2E_TMP/tarn.log"
e2e_bg "$NS" python3 "$SERVER" "$DATA" 127.0.0.1 $HTTP
e2e_bg "$NS" env IS_ENCRYPT_CONF=false DNS_TIMEOUT=2 "$RUN" "${TARN_ARGS[@]}" "$CONF" >"$LOG" 2>&1
TARN_PID=${E2E_PIDS[-1]}
e2e_wait_tcp "$NS" 127.0.0.1 $HTTP
e2e_wait_tcp "$NS" 127.0.0.1 $SOCKS

# curl through the SOCKS5 inbound, names resolved by the core. The proxy variables of the caller's
# environment stay out (NO_PROXY could send 127.0.0.1 around the proxy).
CURL=("${E2E_NO_PROXY_ENV[@]}" curl -sS --fail --socks5-hostname "127.0.0.1:$SOCKS")

# fetch URL OUTFILE [curl args...]: one download.
fetch() {
    local url=$1 out=$2; shift 2
    e2e_in "$NS" "${CURL[@]}" --max-time 30 -o "$out" "$@" "$url"
}

# expect_file FILE NAME: FILE holds exactly the served file NAME.
expect_file() {
    [ -f "$1" ] || e2e_fail "$2: nothing downloaded"
    [ "$(sha256sum <"$1" | cut -d' ' -f1)" = "${SUM[$2]}" ] || e2e_fail "$2: downloaded bytes differ"
}

# link_line STATUS OUTBOUND DESTINATION: the log holds the link line of a TCP link (written when the link
# has ended).
link_line() { e2e_link_line "$LOG" "$1" "$2" "$3" 5; }

# 1. A 50 MB download by a name from [Host], byte-exact.
e2e_log "large download"
fetch "http://files.test:$HTTP/big.bin" "$OUT/big.bin" || e2e_fail "large download failed"
expect_file "$OUT/big.bin" big.bin
link_line OK Direct "files.test:$HTTP"
# The name came from [Host]: one it does not list fails (the conf's DNS server does not exist).
if fetch "http://unknown.test:$HTTP/small0.bin" "$OUT/unknown" 2>/dev/null; then
    e2e_fail "a name known to no resolver was fetched"
fi
link_line Err Direct "unknown.test:$HTTP"

# 2. A bare IP with a Host: header: the link is logged under the sniffed name.
e2e_log "sniffed name"
fetch "http://127.0.0.1:$HTTP/small0.bin" "$OUT/sniffed" -H "Host: sniffed.test:$HTTP" ||
    e2e_fail "download by IP with a Host header failed"
expect_file "$OUT/sniffed" small0.bin
link_line OK Direct "sniffed.test:$HTTP"

# 3. The rule sends blocked.test to "reject": curl fails, by name and by a sniffed Host: header, while
#    the name is known to [Host] and would otherwise be reachable. Other domains still pass.
e2e_log "reject rule"
if fetch "http://www.blocked.test:$HTTP/small1.bin" "$OUT/blocked" 2>/dev/null; then
    e2e_fail "a rejected domain was fetched"
fi
if fetch "http://127.0.0.1:$HTTP/small1.bin" "$OUT/blocked" -H "Host: www.blocked.test" 2>/dev/null; then
    e2e_fail "a rejected domain behind a bare IP was fetched"
fi
[ ! -s "$OUT/blocked" ] || e2e_fail "bytes of a rejected domain arrived"
link_line Err Reject "www.blocked.test:$HTTP"
[ "$(grep -c "\[Err\] \[tcp\] \[[^]]*\] \[Reject\] .* www.blocked.test:$HTTP\$" "$LOG")" -eq 2 ] ||
    e2e_fail "the two requests for the rejected domain were not both routed to Reject"
fetch "http://files.test:$HTTP/small1.bin" "$OUT/passed" || e2e_fail "a domain beside the rejected one failed"
expect_file "$OUT/passed" small1.bin

# 4. Simultaneous downloads: curl opens every connection at once; each file arrives byte-exact.
e2e_log "$CONCURRENT simultaneous downloads"
args=()
for i in $(seq 1 $CONCURRENT); do
    args+=(-o "$OUT/c$i" "http://files.test:$HTTP/small$((i % 4)).bin?n=$i")
done
e2e_in "$NS" "${CURL[@]}" --max-time 60 --no-progress-meter --parallel --parallel-immediate \
    --parallel-max $CONCURRENT "${args[@]}" ||
    e2e_fail "concurrent downloads failed"
# One hashing process for all of them (200 would take seconds on a busy machine).
(cd "$OUT" && sha256sum c*) >"$E2E_TMP/sums" || e2e_fail "a concurrent download is missing"
[ "$(wc -l <"$E2E_TMP/sums")" -eq $CONCURRENT ] || e2e_fail "not every concurrent download arrived"
while read -r sum file; do
    i=${file#c}
    [ "$sum" = "${SUM[small$((i % 4)).bin]}" ] || e2e_fail "concurrent download $i: downloaded bytes differ"
done <"$E2E_TMP/sums"

# 5. SIGTERM while a slow download is in flight: the process ends by itself with status 0 after the
#    runtime is gone, and leaves nothing behind in the namespace; the cut download is not complete.
e2e_log "SIGTERM"
e2e_bg "$NS" "${CURL[@]}" --max-time 60 --limit-rate 1M -o "$OUT/cut" "http://files.test:$HTTP/big.bin" \
    2>"$E2E_TMP/cut.err"
CURL_PID=${E2E_PIDS[-1]}
end=$((SECONDS + 10))
until [ -s "$OUT/cut" ]; do
    [ $SECONDS -lt $end ] || e2e_fail "the slow download did not start"
    sleep 0.1
done
e2e_stop_core "$TARN_PID" "$LOG"
rc=0
wait "$CURL_PID" || rc=$?
[ $rc -ne 0 ] || e2e_fail "a download cut by the shutdown was reported complete"
for p in $(ip netns pids "$NS"); do
    [ "$(cat "/proc/$p/comm" 2>/dev/null)" != tarn-run ] || e2e_fail "a tarn-run process is left: $p"
done
e2e_log "SOCKS5 to direct works (tarn-run ${TARN_ARGS[*]:-single-threaded})"
