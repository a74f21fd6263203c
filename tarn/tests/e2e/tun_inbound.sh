#!/usr/bin/env bash
# The whole TUN road, as a machine uses it: a "client" namespace runs tarn-run with the automatic TUN
# set-up (its default route moves into the device); a "server" namespace, joined to it by a veth pair
# that carried the client's default route, runs a web server, a UDP echo and dnsmasq on addresses that
# the client reaches only through its default route. Programs in the client use no proxy option: their
# resolver's address is routed into the device, so
#   - an A query gets a fake address with TTL 1 from the core, an AAAA query an empty answer;
#   - an MX query is not served by the pool and travels through the NAT table to dnsmasq;
#   - curl http://web.test/ reaches the web server by the name, and the link line names web.test;
#   - a UDP datagram to a fake address goes through the NAT table to the echo by the name, and the
#     reply comes back from the fake address; so does a DNS query to a server on another port that dig
#     reached by a fake address (dig takes answers only from the address it asked);
#   - no packet with a fake address ever reaches the server namespace;
#   - a device of explicit settings (no automatic set-up) serves what is routed into it, changing no route;
#   - once the core stops, with a connection still open, the client's routes are those from before it
#     started, and the stop logs no error; a start that fails after moving them (its control API
#     address is taken) restores them.
# Arguments after the script name go to tarn-run (e.g. --threads 4 for a runtime on a pool).
source "$(dirname "$0")/lib.sh"
e2e_require_root
e2e_require_programs dig dnsmasq curl socat python3

RUN="$TARN_BUILD_DIR/tarn/ffi/tarn-run"
[ -x "$RUN" ] || e2e_fail "missing $RUN"
[ -c /dev/net/tun ] || e2e_fail "no /dev/net/tun"
TARN_ARGS=("$@")
DNSMASQ=$(command -v dnsmasq || echo /usr/sbin/dnsmasq)
TUN=utun233 DNS_IP=198.51.100.53 WEB_IP=198.51.100.80 ECHO=7 FAKE=198.18.0.0/15

e2e_netns C
e2e_netns S
e2e_veth "$C" eth0 10.201.0.2/24 "$S" eth0 10.201.0.1/24
ip -n "$C" route add default via 10.201.0.1 dev eth0 proto static metric 100
ip -n "$S" addr add $DNS_IP/32 dev lo
ip -n "$S" addr add $WEB_IP/32 dev lo
printf 'nameserver %s\noptions timeout:2 attempts:2\n' "$DNS_IP" >"/etc/netns/$C/resolv.conf"

# The client's routing tables, as the restore must leave them.
routes() { ip -n "$C" -j -4 route show table main; ip -n "$C" -j -6 route show table main; }
before=$(routes)
default_before=$(ip -n "$C" -4 route show default)

WATCH="$E2E_TMP/fake-packets"
e2e_bg "$S" python3 "$(dirname "$0")/packet_watch.py" eth0 $FAKE >"$WATCH"
e2e_wait_file "$WATCH" '^watching$' 30

mkdir -p "$E2E_TMP/www"
echo "hello from web.test" >"$E2E_TMP/www/index.html"
e2e_bg "$S" python3 -m http.server 80 --bind $WEB_IP --directory "$E2E_TMP/www" >/dev/null 2>&1
e2e_bg "$S" socat UDP4-RECVFROM:$ECHO,bind=$WEB_IP,fork PIPE
e2e_bg "$S" "$DNSMASQ" --no-daemon --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces \
    --listen-address=$DNS_IP --port=53 --pid-file="$E2E_TMP/dnsmasq.pid" \
    --address=/web.test/$WEB_IP --address=/echo.test/$WEB_IP --address=/ns.test/$DNS_IP --mx-host=mail.test,mx.mail.test,10
# A second DNS server, on another port, that clients reach by the name ns.test.
e2e_bg "$S" "$DNSMASQ" --no-daemon --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces \
    --listen-address=$DNS_IP --port=5353 --pid-file="$E2E_TMP/dnsmasq2.pid" --mx-host=other.test,mx.other.test,20
e2e_wait_tcp "$S" $WEB_IP 80
e2e_wait_udp "$S" 53
e2e_wait_udp "$S" 5353

CONF="$E2E_TMP/tarn.conf"
cat >"$CONF" <<EOF
[General]
loglevel = trace
dns-server = $DNS_IP
tun = auto
[Proxy]
Direct = direct
[Rule]
FINAL, Direct
EOF
# A TUN device of explicit settings serves what the test routes into it, and no route is changed.
e2e_log "an explicit TUN device changes no route"
sed 's/^tun = auto$/tun = utun7, 10.9.0.1, 255.255.255.0, 10.9.0.2, 1500/' "$CONF" >"$E2E_TMP/explicit.conf"
e2e_bg "$C" env IS_ENCRYPT_CONF=false "$RUN" "$E2E_TMP/explicit.conf" >"$E2E_TMP/explicit.log" 2>&1
EXPLICIT_PID=${E2E_PIDS[-1]}
e2e_wait_file "$E2E_TMP/explicit.log" "start tun inbound" 20
ip -n "$C" route add 192.0.2.0/24 dev utun7
answer=$(e2e_in "$C" dig +time=5 +tries=3 +noall +answer @192.0.2.53 web.test A) || e2e_fail "dig through utun7 failed"
grep -q "^web.test.[[:space:]]*1[[:space:]]*IN[[:space:]]*A[[:space:]]*198.18." <<<"$answer" || e2e_fail "answer through utun7: $answer"
[ "$(ip -n "$C" -4 route show default)" = "$default_before" ] ||
    e2e_fail "the default route changed: $(ip -n "$C" -4 route show default)"
e2e_stop_core "$EXPLICIT_PID" "$E2E_TMP/explicit.log"
! grep "\[ERROR\]" "$E2E_TMP/explicit.log" || e2e_fail "the stop of the explicit device logged an error"
[ "$(routes)" = "$before" ] || e2e_fail "routes differ after the explicit device: $(routes)"

# A start that fails after the route set-up (its control API address is taken) restores the routes
# before it returns.
e2e_bg "$C" socat TCP4-LISTEN:9090,bind=127.0.0.1,reuseaddr,fork SYSTEM:true
e2e_wait_tcp "$C" 127.0.0.1 9090
rc=0
e2e_in "$C" env IS_ENCRYPT_CONF=false API_LISTEN=127.0.0.1:9090 timeout 20 "$RUN" "$CONF" >"$E2E_TMP/failed.log" 2>&1 ||
    rc=$?
[ $rc -ne 0 ] && [ $rc -ne 124 ] || { cat "$E2E_TMP/failed.log" >&2; e2e_fail "a start with a taken API address ended with $rc"; }
grep -q "ipv4 default route moved to $TUN" "$E2E_TMP/failed.log" || e2e_fail "the failed start moved no route"
grep -q "ipv4 default route restored via 10.201.0.1 on eth0" "$E2E_TMP/failed.log" ||
    e2e_fail "the failed start did not restore: $(cat "$E2E_TMP/failed.log")"
[ "$(routes)" = "$before" ] || e2e_fail "routes differ after a failed start: $(routes)"
! ip -n "$C" link show $TUN >/dev/null 2>&1 || e2e_fail "$TUN still exists after a failed start"

LOG="$E2E_TMP/tarn.log"
e2e_bg "$C" env IS_ENCRYPT_CONF=false "$RUN" "${TARN_ARGS[@]}" "$CONF" >"$LOG" 2>&1
TARN_PID=${E2E_PIDS[-1]}
e2e_wait_file "$LOG" "start tun inbound" 20
end=$((SECONDS + 20))
until ip -n "$C" -4 route show default | grep -q "dev $TUN"; do
    [ $SECONDS -lt $end ] || { tail -20 "$LOG" >&2; e2e_fail "the default route did not move into $TUN"; }
    sleep 0.1
done
ip -n "$C" -4 route get $WEB_IP | grep -q "dev $TUN" || e2e_fail "the server is not reached through $TUN"

e2e_log "fake DNS answers A with TTL 1 and AAAA with nothing"
answer=$(e2e_in "$C" dig +time=5 +tries=3 +noall +answer web.test A) || e2e_fail "dig A failed"
read -r name ttl class type fake_web <<<"$answer"
[ "$name $ttl $class $type" = "web.test. 1 IN A" ] || e2e_fail "A answer: $answer"
python3 -c "import ipaddress,sys; sys.exit(ipaddress.ip_address('$fake_web') not in ipaddress.ip_network('198.18.0.0/22'))" ||
    e2e_fail "web.test got $fake_web, not a fake address"
aaaa=$(e2e_in "$C" dig +time=5 +tries=3 web.test AAAA) || e2e_fail "dig AAAA failed"
grep -q "status: NOERROR" <<<"$aaaa" && grep -q "ANSWER: 0," <<<"$aaaa" || e2e_fail "AAAA answer: $aaaa"

e2e_log "an MX query goes through the NAT table to dnsmasq"
mx=$(e2e_in "$C" dig +time=5 +tries=3 +short mail.test MX) || e2e_fail "dig MX failed"
[ "$mx" = "10 mx.mail.test." ] || { tail -30 "$LOG" >&2; e2e_fail "MX answer: '$mx'"; }
grep -q "added udp session 240.255.0.2:[0-9]* -> $DNS_IP:53" "$LOG" || e2e_fail "the MX query did not make a NAT session"

e2e_log "curl without any proxy option reaches the web server by its name"
page=$(e2e_in "$C" "${E2E_NO_PROXY_ENV[@]}" curl -sS --max-time 10 http://web.test/) ||
    { tail -30 "$LOG" >&2; e2e_fail "curl http://web.test/ failed"; }
[ "$page" = "hello from web.test" ] || e2e_fail "curl got: $page"
e2e_wait_file "$LOG" "\[OK\] \[tcp\] .*web\.test:80" 10

e2e_log "a UDP datagram to a fake address goes through the NAT table by the name"
got=$(echo "ping echo" | e2e_in "$C" timeout 10 socat -t 3 - UDP4:echo.test:$ECHO) || e2e_fail "UDP to echo.test failed"
[ "$got" = "ping echo" ] || { tail -30 "$LOG" >&2; e2e_fail "UDP echo got: '$got'"; }
grep -q "added udp session 240.255.0.2:[0-9]* -> echo.test:$ECHO" "$LOG" || e2e_fail "no NAT session to echo.test"
# dig takes an answer only from the address it asked: the reply must come from the fake address.
fake_ns=$(e2e_in "$C" dig +time=5 +tries=3 +short ns.test A)
mx=$(e2e_in "$C" dig +time=5 +tries=3 +short -p 5353 "@$fake_ns" other.test MX) || e2e_fail "dig to $fake_ns failed"
[ "$mx" = "20 mx.other.test." ] || { tail -30 "$LOG" >&2; e2e_fail "MX answer through $fake_ns: '$mx'"; }
grep -q "added udp session 240.255.0.2:[0-9]* -> ns.test:5353" "$LOG" || e2e_fail "no NAT session to ns.test"

e2e_log "no fake address reached the server namespace"
[ ! -s "$WATCH" ] || [ "$(cat "$WATCH")" = watching ] || e2e_fail "fake addresses reached the server: $(cat "$WATCH")"
# The watch sees such a packet when one does arrive: one sent around the device, bound to eth0.
echo x | e2e_in "$C" socat -u - "UDP4:198.18.0.1:9,so-bindtodevice=eth0" || true
e2e_wait_file "$WATCH" " -> 198\.18\.0\.1 proto 17" 10

e2e_log "the routes are restored when the core stops, with a connection still open"
e2e_bg "$C" bash -c "sleep 60 | socat - TCP4:web.test:80"
end=$((SECONDS + 20))
until [ "$(grep -c -E "picked (default )?route \[Direct\] for .* -> web\.test:80" "$LOG")" -ge 2 ]; do
    [ $SECONDS -lt $end ] || e2e_fail "the second connection to web.test was not routed"
    sleep 0.1
done
e2e_stop_core "$TARN_PID" "$LOG"
! grep "\[ERROR\]" "$LOG" || e2e_fail "the stop logged an error"
grep -q "ipv4 default route restored via 10.201.0.1 on eth0" "$LOG" || e2e_fail "no restore line"
after=$(routes)
[ "$after" = "$before" ] || e2e_fail "routes differ after the stop: before=$before after=$after"
! ip -n "$C" link show $TUN >/dev/null 2>&1 || e2e_fail "$TUN still exists"
e2e_log "the TUN road works (tarn-run ${TARN_ARGS[*]:-single-threaded})"
