#!/usr/bin/env bash
# The failover outbound and its health checks, through one core whose SOCKS5 inbound curl and a SOCKS5
# UDP client use. Everything runs in one namespace with no default route: the health checks probe a
# local HTTP server and dnsmasq (the HEALTH_CHECK_* settings), and dnsmasq answers every *.test name
# with 127.0.0.1 (example.test with 10.1.2.3, for the UDP client).
#   1. failover [a dead SOCKS5 server, direct]: the first session falls through to direct, and the
#      health check then puts direct first (the debug priority line); the next session goes to direct
#      at once;
#   2. the destination cache: a destination served by the second actor is tried there first next time;
#   3. the last resort: once a health check found no actor fit, sessions go to the last resort;
#   4. UDP: a DNS exchange falls through to direct, and the datagram part's health check (a DNS query
#      through each actor) puts direct first;
#   5. a reload stops the health checks of the old outbounds: no probe after it, until a session
#      reaches the new failover outbound and starts its own;
#   6. no dial and no probe of the core leaves the test's addresses.
# Arguments after the script name go to tarn-run (e.g. --threads 4).
source "$(dirname "$0")/lib.sh"
e2e_require_root

RUN="$TARN_BUILD_DIR/tarn/ffi/tarn-run"
[ -x "$RUN" ] || e2e_fail "missing $RUN"
e2e_require_programs curl python3 dnsmasq
TARN_ARGS=("$@")

# Ports are fixed: the namespace is this run's own.
HTTP=18080    # the web server: the sessions' destination and the stream probes' target
DEAD=11081    # nothing listens on these: the dead SOCKS5 servers
DEAD_B=11082
DEAD_C=11083
CORE=12080    # the core's SOCKS5 inbound
API=19090
DNS=53
MAX=340282366920938463463374607431768211455  # the mark of a probe whose connect failed

e2e_netns NS
mkdir -p "$E2E_TMP/www"
echo "served" > "$E2E_TMP/www/index"
e2e_bg "$NS" python3 "$(dirname "$0")/file_server.py" "$E2E_TMP/www" 127.0.0.1 "$HTTP"
e2e_dnsmasq "$NS" --address=/example.test/10.1.2.3 --address=/test/127.0.0.1

CONF="$E2E_TMP/tarn.conf"
cat > "$CONF" <<CONF
[General]
loglevel = trace
dns-server = 127.0.0.1
socks-interface = 127.0.0.1
socks-port = $CORE
[Proxy]
Direct = direct
Dead = socks, 127.0.0.1, $DEAD
DeadB = socks, 127.0.0.1, $DEAD_B
DeadC = socks, 127.0.0.1, $DEAD_C
Web = redirect, 127.0.0.1, $HTTP
[Proxy Group]
Fo = fallback, Dead, Direct, check-interval=1, health-check-timeout=2, health-check-delay=0
Cache = fallback, DeadB, Web, health-check=false, fallback-cache=true
Lr = fallback, DeadC, check-interval=1, health-check-timeout=2, health-check-delay=0, last-resort=Direct
[Rule]
DOMAIN-SUFFIX, cache.test, Cache
DOMAIN-SUFFIX, lr.test, Lr
FINAL, Fo
CONF
LOG="$E2E_TMP/tarn.log"
e2e_bg "$NS" env IS_ENCRYPT_CONF=false LOG_NO_COLOR=true API_LISTEN=127.0.0.1:$API \
    HEALTH_CHECK_HTTP_HOST="web.test:$HTTP" HEALTH_CHECK_DNS_SERVER="127.0.0.1:$DNS" HEALTH_CHECK_DNS_NAME=probe.test \
    "$RUN" "${TARN_ARGS[@]}" "$CONF" > "$LOG" 2>&1
CORE_PID=${E2E_PIDS[-1]}
for port in "$HTTP" "$CORE" "$API"; do e2e_wait_tcp "$NS" 127.0.0.1 "$port" 60; done
e2e_wait_udp "$NS" $DNS

CURL=("${E2E_NO_PROXY_ENV[@]}" curl -sS -f -m 20 --socks5-hostname "127.0.0.1:$CORE")
# get NAME: the index page through the core, asked for by NAME.
get() {
    e2e_in "$NS" "${CURL[@]}" "http://$1:$HTTP/index"
}
# lines_after N PATTERN: the lines of the log after its first N lines that match PATTERN.
lines_after() {
    tail -n +$(($1 + 1)) "$LOG" | grep -E "$2" || true
}
fail_with_log() {
    tail -30 "$LOG" >&2
    e2e_fail "$@"
}

e2e_log "1. a dead SOCKS5 actor, then direct: the health check puts direct first"
[ "$(get one.fo.test)" = served ] || fail_with_log "the first session through Fo failed"
grep -q "\[TRACE\] \[Dead\] failed to handle \[one.fo.test:$HTTP\]: " "$LOG" || fail_with_log "Dead was not tried first"
e2e_wait_file "$LOG" "\[DEBUG\] tcp priority after health check: Direct\([0-9]+\) > Dead\($MAX\)$" 20
grep -q "\[DEBUG\] health checking tcp for \[Dead\] index \[0\]" "$LOG" || fail_with_log "Dead was not probed"
[ "$(get two.fo.test)" = served ] || fail_with_log "the second session through Fo failed"
handled=$(grep -E "failover handles tcp \[two.fo.test:$HTTP\]" "$LOG")
[ "$handled" = "$(grep -E "failover handles tcp \[two.fo.test:$HTTP\] to \[Direct\]$" "$LOG")" ] && [ -n "$handled" ] ||
    fail_with_log "the second session did not go to Direct first: $handled"

e2e_log "2. the destination cache"
[ "$(get x.cache.test)" = served ] || fail_with_log "the first session through Cache failed"
e2e_wait_file "$LOG" "\[TRACE\] failover inserts x.cache.test:$HTTP -> Web to cache$" 5
before=$(wc -l < "$LOG")
[ "$(get x.cache.test)" = served ] || fail_with_log "the second session through Cache failed"
e2e_wait_file "$LOG" "\[DEBUG\] failover handles tcp \[x.cache.test:$HTTP\] to cached \[Web\]$" 5
[ -z "$(lines_after "$before" "failover handles tcp \[x.cache.test:$HTTP\] to \[DeadB\]")" ] ||
    fail_with_log "the cached destination still went to DeadB"

e2e_log "3. the last resort takes over when every probe fails"
if get one.lr.test > /dev/null 2>&1; then fail_with_log "Lr served before its health check"; fi
e2e_wait_file "$LOG" "\[DEBUG\] tcp priority after health check: DeadC\($MAX\)$" 20
before=$(wc -l < "$LOG")
[ "$(get two.lr.test)" = served ] || fail_with_log "the last resort did not serve"
e2e_wait_file "$LOG" "\] \[OK\] \[tcp\] \[[^]]*\] \[Lr\] .* two.lr.test:$HTTP\$" 10
[ -z "$(lines_after "$before" "failover handles tcp \[two.lr.test")" ] || fail_with_log "an actor was tried in spite of the empty schedule"

e2e_log "4. UDP: the datagram part's health check asks dnsmasq through each actor"
e2e_in "$NS" python3 "$(dirname "$0")/socks5_udp_client.py" $CORE $DNS 7 dns || fail_with_log "no DNS answer through Fo"
e2e_wait_file "$LOG" "\[DEBUG\] udp priority after health check: Direct\([0-9]+\) > Dead\($MAX\)$" 20
grep -q "\[DEBUG\] failover handles udp \[127.0.0.1:$DNS\] to \[Dead\]$" "$LOG" || fail_with_log "no UDP attempt on Dead"

e2e_log "5. a reload stops the old health checks"
e2e_in "$NS" "${E2E_NO_PROXY_ENV[@]}" curl -sS -f -m 10 -X POST "http://127.0.0.1:$API/api/v1/runtime/reload" > /dev/null ||
    fail_with_log "reload failed"
e2e_wait_file "$LOG" "reloaded from config file: " 10
# A cycle that was already starting when the tasks were stopped may still log its probes; after that,
# three check intervals pass in silence.
sleep 1
quiet=$(wc -l < "$LOG")
sleep 3
probes=$(lines_after "$quiet" "health checking (tcp|udp) for")
[ -z "$probes" ] || fail_with_log "probes after the reload: $probes"
# The reloaded Fo starts its own health checks with its first session.
[ "$(get three.fo.test)" = served ] || fail_with_log "a session through the reloaded Fo failed"
e2e_wait_file "$LOG" "\[DEBUG\] health checking tcp for \[Direct\] index \[1\]" 10
[ -n "$(lines_after "$quiet" "health checking tcp for")" ] || fail_with_log "the reloaded Fo does not probe"

e2e_log "6. nothing left the test's addresses"
dials=$(grep -oE "tcp dialing [^ ]+" "$LOG" | sort -u)
others=$(echo "$dials" | grep -vE "^tcp dialing (127\.0\.0\.1|\[::1\]):[0-9]+$" || true)
[ -z "$others" ] || fail_with_log "dials to other addresses: $others"
[ -n "$dials" ] || fail_with_log "no dial lines in the trace log"
if grep -qE "example\.com|1\.1\.1\.1" "$LOG"; then fail_with_log "a default probe target appears in the log"; fi

e2e_stop_core "$CORE_PID" "$LOG"
e2e_log "ok"
