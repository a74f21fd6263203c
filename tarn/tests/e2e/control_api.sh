#!/usr/bin/env bash
# The control API of a running tarn-run, asked with curl inside a namespace of its own:
#   - the totals answer JSON, and a web page's POST or a foreign Host is refused with 403;
#   - POST /api/v1/runtime/reload re-reads the conf file: a rule added to the file takes effect on the
#     next connection through the SOCKS5 inbound, a broken file answers 202 and changes nothing;
#   - a half-sent request and a silent connection held open on the API do not stall a download through
#     the core (single-threaded), nor other API requests;
#   - POST /api/v1/runtime/shutdown answers 200 and the process then ends cleanly.
# Arguments after the script name go to tarn-run (e.g. --threads 4).
source "$(dirname "$0")/lib.sh"
e2e_require_root

RUN="$TARN_BUILD_DIR/tarn/ffi/tarn-run"
SERVER="$TARN_SOURCE_DIR/tarn/tests/e2e/file_server.py"
[ -x "$RUN" ] || e2e_fail "missing $RUN"
TARN_ARGS=("$@")

# Ports are fixed: the namespace is this run's own.
SOCKS=1080
HTTP=8080
API=9090
e2e_netns NS

DATA="$E2E_TMP/data"
OUT="$E2E_TMP/out"
mkdir -p "$DATA" "$OUT"
head -c $((40 * 1000 * 1000)) /dev/urandom >"$DATA/big.bin"
head -c 4096 /dev/urandom >"$DATA/small.bin"
BIG_SUM=$(sha256sum <"$DATA/big.bin" | cut -d' ' -f1)

CONF="$E2E_TMP/tarn.conf"
# write_conf RULES: the conf file with the given rule lines before FINAL.
write_conf() {
    cat >"$CONF" <<EOC
[General]
loglevel = trace
dns-server = 127.0.0.1
socks-interface = 127.0.0.1
socks-port = $SOCKS
[Proxy]
Direct = direct
Reject = reject
[Rule]
$1
FINAL, Direct
[Host]
files.test = 127.0.0.1
EOC
}
write_conf "DOMAIN-SUFFIX, other.test, Reject"

LOG="$E2E_TMP/tarn.log"
e2e_bg "$NS" python3 "$SERVER" "$DATA" 127.0.0.1 $HTTP
e2e_bg "$NS" env IS_ENCRYPT_CONF=false DNS_TIMEOUT=2 API_LISTEN=127.0.0.1:$API "$RUN" "${TARN_ARGS[@]}" "$CONF" \
    >"$LOG" 2>&1
TARN_PID=${E2E_PIDS[-1]}
# Generous limits: on a loaded machine the start of python and of tarn-run can take seconds.
e2e_wait_tcp "$NS" 127.0.0.1 $HTTP 30
e2e_wait_tcp "$NS" 127.0.0.1 $SOCKS 30
e2e_wait_tcp "$NS" 127.0.0.1 $API 30
grep -q "api server listening tcp 127.0.0.1:$API" "$LOG" || e2e_fail "no \"api server listening\" line"

# api METHOD PATH [curl args...]: prints "STATUS CONTENT-TYPE BODY" of one API request.
api() {
    local method=$1 path=$2; shift 2
    e2e_in "$NS" "${E2E_NO_PROXY_ENV[@]}" curl -sS --max-time 10 -X "$method" -o "$E2E_TMP/body" \
        -w '%{http_code} %{content_type}' "$@" "http://127.0.0.1:$API$path" || return 1
    printf ' %s' "$(cat "$E2E_TMP/body")"
}
fetch() {
    local url=$1 out=$2; shift 2
    e2e_in "$NS" "${E2E_NO_PROXY_ENV[@]}" curl -sS --fail --socks5-hostname "127.0.0.1:$SOCKS" --max-time 30 -o "$out" \
        "$@" "$url"
}
expect_api() {
    local want=$1; shift
    local got
    got=$(api "$@") || e2e_fail "$*: no answer"
    [ "$got" = "$want" ] || e2e_fail "$*: got '$got', want '$want'"
}

# 1. Totals, and the refusals that keep web pages out.
e2e_log "totals and refusals"
expect_api '200 application/json {"download":0,"upload":0}' GET /api/v1/app/stat
expect_api '200 application/json {"total":0}' GET /api/v1/app/stat/total
expect_api '405 text/plain; charset=utf-8 HTTP method not allowed' POST /api/v1/app/stat
expect_api '404  ' GET /api/v1/nothing
expect_api '403 text/plain; charset=utf-8 CORS request forbidden: origin not allowed' POST /api/v1/runtime/shutdown \
    -H "Origin: http://page.test"
expect_api '403 text/plain; charset=utf-8 Forbidden: host not allowed' POST /api/v1/runtime/shutdown \
    -H "Host: rebound.page.test:$API"
kill -0 "$TARN_PID" 2>/dev/null || e2e_fail "a refused shutdown ended tarn-run"

# 2. Reload from the file changes routing.
e2e_log "reload"
fetch "http://files.test:$HTTP/small.bin" "$OUT/before" || e2e_fail "download before the reload failed"
write_conf "DOMAIN-SUFFIX, files.test, Reject"
expect_api '200  ' POST /api/v1/runtime/reload
e2e_wait_file "$LOG" "reloaded from config file: $CONF" 5
if fetch "http://files.test:$HTTP/small.bin" "$OUT/rejected" 2>/dev/null; then
    e2e_fail "a domain ruled to Reject by the reloaded file was fetched"
fi
# A file that does not convert: 202, a debug line with the reason, the routing stays.
printf '[Proxy]\nV = vless, 192.0.2.1, 443\n' >"$CONF"
expect_api '202  ' POST /api/v1/runtime/reload
e2e_wait_file "$LOG" "runtime reload failed: " 5
if fetch "http://files.test:$HTTP/small.bin" "$OUT/rejected" 2>/dev/null; then
    e2e_fail "a failed reload changed the routing"
fi
write_conf ""
expect_api '200  ' POST /api/v1/runtime/reload
fetch "http://files.test:$HTTP/small.bin" "$OUT/after" || e2e_fail "download after the second reload failed"

# 3. Held-open API connections beside a download.
e2e_log "slow API clients beside a download"
e2e_bg "$NS" bash -c "exec 3<>/dev/tcp/127.0.0.1/$API; printf 'GET /api/v1/app/stat HTTP/1.1\r\nHost: 127.0' >&3; sleep 120"
e2e_bg "$NS" bash -c "exec 3<>/dev/tcp/127.0.0.1/$API; sleep 120"
sleep 0.5
fetch "http://files.test:$HTTP/big.bin" "$OUT/big" || e2e_fail "the download beside the slow API clients failed"
[ "$(sha256sum <"$OUT/big" | cut -d' ' -f1)" = "$BIG_SUM" ] || e2e_fail "downloaded bytes differ"
expect_api '200 application/json {"total":0}' GET /api/v1/app/stat/total

# 4. Shutdown through the API, with the slow connections still open.
e2e_log "shutdown"
expect_api '200  ' POST /api/v1/runtime/shutdown
end=$((SECONDS + 10))
while kill -0 "$TARN_PID" 2>/dev/null; do
    [ $SECONDS -lt $end ] || e2e_fail "tarn-run still runs 10 s after the shutdown request"
    sleep 0.1
done
rc=0
wait "$TARN_PID" || rc=$?
[ $rc -eq 0 ] || { tail -20 "$LOG" >&2; e2e_fail "tarn-run exited with status $rc"; }
grep -q "removed runtime 1" "$LOG" || e2e_fail "no \"removed runtime\" line in the log"
e2e_log "the control API works (tarn-run ${TARN_ARGS[*]:-single-threaded})"
