#!/usr/bin/env bash
# The "ss" outbound as a user drives it: curl and a SOCKS5 UDP client -> the core's SOCKS5 inbound ->
# Shadowsocks outbound -> ss-server (shadowsocks-libev) -> a local HTTP server and dnsmasq, for each
# AEAD cipher. ss-server listens on ::1 only, so the UDP flow of an IPv4 client reaches it only when the
# outbound's socket follows the server's family. Everything runs in one namespace of the test's own.
source "$(dirname "$0")/lib.sh"
e2e_require_root

RUN="$TARN_BUILD_DIR/tarn/ffi/tarn-run"
[ -x "$RUN" ] || e2e_fail "missing $RUN"
e2e_require_programs ss-server dnsmasq python3 curl
DNSMASQ=$(command -v dnsmasq || echo /usr/sbin/dnsmasq)

HTTP=8080
DNS=53
PASSWORD=e2e-password
e2e_netns NS
e2e_in "$NS" ip -6 addr show dev lo | grep -q '::1' || e2e_fail "no ::1 in the namespace"

DATA="$E2E_TMP/data"
mkdir -p "$DATA"
head -c $((20 * 1000 * 1000)) /dev/urandom >"$DATA/big.bin"
SUM=$(sha256sum <"$DATA/big.bin" | cut -d' ' -f1)
e2e_bg "$NS" python3 "$TARN_SOURCE_DIR/tarn/tests/e2e/file_server.py" "$DATA" 127.0.0.1 $HTTP
e2e_bg "$NS" "$DNSMASQ" --no-daemon --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces \
    --listen-address=127.0.0.1 --port=$DNS --pid-file="$E2E_TMP/dnsmasq.pid" --address=/example.test/10.1.2.3
e2e_wait_tcp "$NS" 127.0.0.1 $HTTP

CURL=(env -u http_proxy -u https_proxy -u all_proxy -u no_proxy -u HTTP_PROXY -u HTTPS_PROXY -u ALL_PROXY
    -u NO_PROXY curl -sS --fail --max-time 60)
CLIENT="$(dirname "$0")/socks5_udp_client.py"
n=0
for method in aes-128-gcm aes-256-gcm chacha20-ietf-poly1305; do
    server=$((8388 + n))
    socks=$((1080 + n))
    n=$((n + 1))
    # -d: the resolver ss-server would use for names; only IP addresses are asked for here.
    e2e_bg "$NS" ss-server -s ::1 -p $server -k "$PASSWORD" -m "$method" -u -d 127.0.0.1 >"$E2E_TMP/ss.$method.log" 2>&1
    conf="$E2E_TMP/tarn.$method.conf"
    cat >"$conf" <<CONF
[General]
loglevel = trace
dns-server = 127.0.0.1
socks-interface = 127.0.0.1
socks-port = $socks
[Proxy]
SS = ss, ::1, $server, encrypt-method=$method, password=$PASSWORD
[Rule]
FINAL, SS
CONF
    log="$E2E_TMP/tarn.$method.log"
    e2e_bg "$NS" env IS_ENCRYPT_CONF=false LOG_NO_COLOR=true "$RUN" "$conf" >"$log" 2>&1
    e2e_wait_tcp "$NS" ::1 $server
    e2e_wait_tcp "$NS" 127.0.0.1 $socks

    e2e_log "$method: 20 MB over TCP, compared by hash"
    got=$(e2e_in "$NS" "${CURL[@]}" --socks5 127.0.0.1:$socks "http://127.0.0.1:$HTTP/big.bin" | sha256sum | cut -d' ' -f1)
    [ "$got" = "$SUM" ] || { tail -20 "$log" >&2; e2e_fail "$method: the download differs"; }
    # The link line is written when the relay has ended, which can be a moment after curl has its bytes
    # (the relay waits for the peers to acknowledge the last ones).
    e2e_wait_file "$log" "\[OK\] \[tcp\] \[[^]]*\] \[SS\] .* 127.0.0.1:$HTTP\$"

    e2e_log "$method: DNS over UDP to an IPv6 server from an IPv4 client"
    e2e_in "$NS" python3 "$CLIENT" $socks $DNS 7 dns ||
        { tail -30 "$log" >&2; cat "$E2E_TMP/ss.$method.log" >&2; e2e_fail "$method: no DNS answer through SS"; }
done
e2e_log "ok"
