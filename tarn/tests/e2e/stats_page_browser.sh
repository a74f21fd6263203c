#!/usr/bin/env bash
# The link statistics page as a real browser renders it. A client asks the core's SOCKS5 inbound to
# connect to a "domain" that is an HTML element with a script in its error handler; the link stays open,
# so the page lists it. Headless chromium loads the page inside the test's namespace and dumps the DOM:
# the element must show as text, and its handler must never have run. A control page with the same
# markup unescaped proves that this chromium runs such handlers, so the check can fail.
source "$(dirname "$0")/lib.sh"
e2e_require_root
e2e_require_programs chromium python3

RUN="$TARN_BUILD_DIR/tarn/ffi/tarn-run"
SERVER="$TARN_SOURCE_DIR/tarn/tests/e2e/file_server.py"
E2E_DIR="$TARN_SOURCE_DIR/tarn/tests/e2e"
[ -x "$RUN" ] || e2e_fail "missing $RUN"

# Ports are fixed: the namespace is this run's own.
SOCKS=1080
HTTP=8080
API=9090
KEY=stats-page-test-key
e2e_netns NS

# Running the handler sets an attribute whose value appears nowhere in the markup itself.
HOSTILE="<img src=x onerror=document.body.setAttribute('data-injected',40+2)>"
RAN='data-injected="42"'
SHOWN="&lt;img src=x onerror=document.body.setAttribute('data-injected',40+2)&gt;"

DATA="$E2E_TMP/data"
mkdir -p "$DATA"
CONF="$E2E_TMP/tarn.conf"
# Every session goes to the local file server, whatever its destination: no name is resolved.
cat >"$CONF" <<EOC
[General]
loglevel = trace
dns-server = 127.0.0.1
socks-interface = 127.0.0.1
socks-port = $SOCKS
[Proxy]
Local = redirect, 127.0.0.1, $HTTP
[Rule]
FINAL, Local
EOC

LOG="$E2E_TMP/tarn.log"
e2e_bg "$NS" python3 "$SERVER" "$DATA" 127.0.0.1 $HTTP
e2e_bg "$NS" env IS_ENCRYPT_CONF=false ENABLE_STATS=true API_STATS_KEY=$KEY API_LISTEN=127.0.0.1:$API "$RUN" \
    "$CONF" >"$LOG" 2>&1
e2e_wait_tcp "$NS" 127.0.0.1 $HTTP 30
e2e_wait_tcp "$NS" 127.0.0.1 $SOCKS 30
e2e_wait_tcp "$NS" 127.0.0.1 $API 30

# A link to the hostile name, held open for the rest of the test.
e2e_bg "$NS" python3 -c "
import sys, time
sys.path.insert(0, '$E2E_DIR')
import socks5_tcp
s = socks5_tcp.connect($SOCKS, sys.argv[1], 80)
time.sleep(300)
" "$HOSTILE"

# password: the access password for today's local date (upper-case hex of HMAC-SHA256(key, date)).
password() {
    python3 -c 'import hmac, hashlib, sys, time
print(hmac.new(sys.argv[1].encode(), time.strftime("%Y-%m-%d").encode(), hashlib.sha256).hexdigest().upper())' "$KEY"
}
stats_url() { printf 'http://127.0.0.1:%s/api/v1/runtime/stat/%s?password=%s' "$API" "$1" "$(password)"; }

e2e_log "waiting for the link to be listed"
end=$((SECONDS + 30))
until e2e_in "$NS" "${E2E_NO_PROXY_ENV[@]}" curl -sS --max-time 5 "$(stats_url json)" 2>/dev/null | grep -q 'onerror'; do
    [ $SECONDS -lt $end ] || { tail -20 "$LOG" >&2; e2e_fail "the link to the hostile name is not in the statistics"; }
    sleep 0.2
done

# dump URL OUT: the DOM chromium builds for a URL, after its load event.
dump() {
    local profile
    profile=$(mktemp -d "$E2E_TMP/chromium-XXXXXX")
    e2e_in "$NS" "${E2E_NO_PROXY_ENV[@]}" env HOME="$profile" timeout 60 chromium --headless --no-sandbox \
        --disable-gpu --no-first-run --user-data-dir="$profile" --dump-dom "$1" >"$2" 2>"$2.err" ||
        { tail -20 "$2.err" >&2; e2e_fail "chromium could not load $1"; }
}

e2e_log "control: chromium runs the handler of unescaped markup"
printf '<!DOCTYPE html><html><body>%s</body></html>\n' "$HOSTILE" >"$E2E_TMP/control.html"
dump "file://$E2E_TMP/control.html" "$E2E_TMP/control.dom"
grep -q "$RAN" "$E2E_TMP/control.dom" || e2e_fail "chromium did not run the control page's handler: the check proves nothing"

e2e_log "the statistics page shows the name as text"
dump "$(stats_url html)" "$E2E_TMP/page.dom"
grep -q '<table' "$E2E_TMP/page.dom" || { cat "$E2E_TMP/page.dom" >&2; e2e_fail "the page has no link table"; }
grep -q -F "$SHOWN" "$E2E_TMP/page.dom" || { cat "$E2E_TMP/page.dom" >&2; e2e_fail "the hostile name is not shown as text"; }
if grep -q -i '<img' "$E2E_TMP/page.dom"; then
    cat "$E2E_TMP/page.dom" >&2
    e2e_fail "the page holds an element injected through a link's name"
fi
if grep -q "$RAN" "$E2E_TMP/page.dom"; then e2e_fail "a script injected through a link's name ran"; fi
e2e_log "the statistics page escapes what links name"
