#!/usr/bin/env bash
# The "socks" outbound as a person would use it. Everything runs in one namespace whose hosts file
# knows web.test; the core's own DNS server there (127.0.0.1:53) does not exist, so the core cannot
# resolve web.test itself: a download of http://web.test/ that arrives proves the name travelled as a
# name to the SOCKS5 server, which resolved it.
#   1. curl -> core (SOCKS5 inbound) -> "socks" outbound -> microsocks -> local HTTP server, byte-exact;
#   2. microsocks that insists on a password: curl fails, the link line says "No acceptable methods";
#   3. two cores in a row (two SOCKS5 hops) -> microsocks -> the HTTP server, byte-exact.
source "$(dirname "$0")/lib.sh"
e2e_require_root

RUN="$TARN_BUILD_DIR/tarn/ffi/tarn-run"
[ -x "$RUN" ] || e2e_fail "missing $RUN"
e2e_require_programs microsocks curl python3

e2e_netns NS "127.0.0.1 web.test"

HTTP_PORT=18080
SOCKS_OPEN=11080    # microsocks, no authentication
SOCKS_AUTH=11081    # microsocks with a user and a password
CORE_A=12080        # the core's SOCKS5 inbound, outbound to microsocks
CORE_AUTH=12081     # a core whose outbound is the password-protected microsocks
CORE_FRONT=12082    # first core of the chain, outbound to CORE_A

mkdir -p "$E2E_TMP/www"
head -c $((8 * 1024 * 1024)) /dev/urandom > "$E2E_TMP/www/blob"
want=$(sha256sum < "$E2E_TMP/www/blob")

e2e_bg "$NS" python3 -m http.server "$HTTP_PORT" --bind 127.0.0.1 --directory "$E2E_TMP/www"
e2e_bg "$NS" microsocks -i 127.0.0.1 -p "$SOCKS_OPEN" > "$E2E_TMP/microsocks.log" 2>&1
e2e_bg "$NS" microsocks -i 127.0.0.1 -p "$SOCKS_AUTH" -u user -P secret

# core NAME INBOUND_PORT OUTBOUND_PORT: writes the conf and starts tarn-run with its log in a file.
core() {
    local name=$1 in_port=$2 out_port=$3
    cat > "$E2E_TMP/$name.conf" <<CONF
[General]
loglevel = info
dns-server = 127.0.0.1
socks-interface = 127.0.0.1
socks-port = $in_port
[Proxy]
S5 = socks, 127.0.0.1, $out_port
[Rule]
FINAL, S5
CONF
    e2e_bg "$NS" env IS_ENCRYPT_CONF=false LOG_NO_COLOR=true "$RUN" "$E2E_TMP/$name.conf" \
        > "$E2E_TMP/$name.log" 2>&1
}
core a "$CORE_A" "$SOCKS_OPEN"
core auth "$CORE_AUTH" "$SOCKS_AUTH"
core front "$CORE_FRONT" "$CORE_A"
for port in "$HTTP_PORT" "$SOCKS_OPEN" "$SOCKS_AUTH" "$CORE_A" "$CORE_AUTH" "$CORE_FRONT"; do
    e2e_wait_tcp "$NS" 127.0.0.1 "$port"
done

# fetch PROXY_PORT OUT: curl through a core's SOCKS5 inbound, the name left to the proxy.
fetch() {
    e2e_in "$NS" curl -sS -f -m 60 --socks5-hostname "127.0.0.1:$1" -o "$2" "http://web.test:$HTTP_PORT/blob"
}

# 1. One hop.
fetch "$CORE_A" "$E2E_TMP/one" || e2e_fail "download through the socks outbound failed: $(tail -5 "$E2E_TMP/a.log")"
[ "$(sha256sum < "$E2E_TMP/one")" = "$want" ] || e2e_fail "download through the socks outbound differs"
# The core never looked the name up itself: its link line names the domain (written when the relay has
# ended, a moment after curl may have its bytes), and microsocks was asked for the name.
e2e_wait_file "$E2E_TMP/a.log" "\[OK\] \[tcp\] .*\[S5\] .* web.test:$HTTP_PORT"
e2e_wait_file "$E2E_TMP/microsocks.log" "connected to web.test:$HTTP_PORT"

# 2. A server that insists on a password refuses the only method offered.
if fetch "$CORE_AUTH" "$E2E_TMP/auth" 2>"$E2E_TMP/auth.err"; then
    e2e_fail "download through a password-protected server succeeded"
fi
e2e_wait_file "$E2E_TMP/auth.log" "\[Err\] \[tcp\] .*\[S5\] .*\[No acceptable methods\] web.test:$HTTP_PORT"

# 3. Two cores in a row.
fetch "$CORE_FRONT" "$E2E_TMP/two" || e2e_fail "download through two cores failed: $(tail -5 "$E2E_TMP/front.log")"
[ "$(sha256sum < "$E2E_TMP/two")" = "$want" ] || e2e_fail "download through two cores differs"

e2e_log "ok"
