#!/usr/bin/env bash
# The host service with the real core, as a front end drives it: an encrypted configuration (made with a
# key of this test) is posted to /media/start, the core's SOCKS5 inbound then carries a download and its
# TUN inbound (the service starts it with TUN_AUTO) holds the namespace's default route, the stop ends
# the core and puts the routes back, and the end of the front end's process ends the service with the
# core stopped.
source "${TARN_SOURCE_DIR:-$(cd "$(dirname "$0")/../../.." && pwd)}/tarn/tests/e2e/lib.sh"
e2e_require_root

host_bin="$TARN_BUILD_DIR/host/tarn-host"
[ -x "$host_bin" ] || e2e_fail "not built: $host_bin"

e2e_netns H "127.0.0.1 demo.local"
e2e_netns P
e2e_veth "$H" en1 10.216.0.1/24 "$P" eth0 10.216.0.2/24
ip -n "$H" route add default via 10.216.0.2 dev en1
routes() { ip -n "$H" -j -4 route show table main; }
routes_before=$(routes)

free_port() { e2e_in "$H" python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
port=$(free_port)
socks_port=$(free_port)
web_port=$(free_port)
base="http://127.0.0.1:$port"

# The configuration key and an encrypted configuration, made the way the encrypting side makes them.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "$E2E_TMP/key.pem" 2>/dev/null
openssl pkey -in "$E2E_TMP/key.pem" -pubout -out "$E2E_TMP/pub.pem"
cat >"$E2E_TMP/demo.conf" <<CONF
[General]
loglevel = debug
dns-server = 127.0.0.1
socks-interface = 127.0.0.1
socks-port = $socks_port
[Proxy]
Direct = direct
[Rule]
FINAL, Direct
[Host]
demo.local = 127.0.0.1
CONF
: >"$E2E_TMP/demo.enc"
split -b 117 -d -a 4 "$E2E_TMP/demo.conf" "$E2E_TMP/piece."
for p in "$E2E_TMP"/piece.*; do
    openssl pkeyutl -encrypt -pubin -inkey "$E2E_TMP/pub.pem" -pkeyopt rsa_padding_mode:pkcs1 -in "$p" >>"$E2E_TMP/demo.enc"
done
printf '{"data":"%s"}' "$(base64 -w0 "$E2E_TMP/demo.enc")" >"$E2E_TMP/start.json"

mkdir -p "$E2E_TMP/www"
head -c 3000000 /dev/urandom >"$E2E_TMP/www/blob"
e2e_bg "$H" python3 -m http.server "$web_port" --bind 127.0.0.1 --directory "$E2E_TMP/www"
e2e_wait_tcp "$H" 127.0.0.1 "$web_port"

sleep 600 &
front=$!
E2E_PIDS+=("$front")
ip netns exec "$H" env CONF_KEY_FILE="$E2E_TMP/key.pem" "$host_bin" port "$port" main_pid "$front" \
    >"$E2E_TMP/host.out" 2>"$E2E_TMP/host.err" &
host_pid=$!
E2E_PIDS+=("$host_pid")
e2e_wait_tcp "$H" 127.0.0.1 "$port"

post() { e2e_in "$H" curl -s -X POST "$@"; }

reply=$(post -H 'Content-Type: application/json' --data-binary @"$E2E_TMP/start.json" "$base/media/start")
[ "$reply" = '{"msg":"ok","code":0}' ] || e2e_fail "start: $reply"
e2e_wait_tcp "$H" 127.0.0.1 "$socks_port"

want=$(sha256sum <"$E2E_TMP/www/blob" | cut -d' ' -f1)
got=$(e2e_in "$H" curl -s --max-time 20 --socks5-hostname "127.0.0.1:$socks_port" "http://demo.local:$web_port/blob" | sha256sum | cut -d' ' -f1)
[ "$got" = "$want" ] || e2e_fail "download through the core differs"

end=$((SECONDS + 10))
until ip -n "$H" -4 route show default | grep -q "dev utun232"; do
    [ $SECONDS -lt $end ] || e2e_fail "the default route did not move into utun232: $(ip -n "$H" route show default)"
    sleep 0.1
done
grep -q "start tun inbound" "$E2E_TMP/host.out" "$E2E_TMP/host.err" || e2e_fail "the TUN inbound did not start"

reply=$(post "$base/tools/interface")
[ "$reply" = '{"msg":"ok","code":0,"data":"10.216.0.1:0"}' ] || e2e_fail "interface: $reply"

# A stop ends the core: its SOCKS5 port closes.
reply=$(post "$base/media/stop")
[ "$reply" = '{"msg":"ok","code":0}' ] || e2e_fail "stop: $reply"
if e2e_in "$H" bash -c "exec 3<>/dev/tcp/127.0.0.1/$socks_port" 2>/dev/null; then e2e_fail "core still listens after stop"; fi
grep -q "启动失败:0" "$E2E_TMP/host.err" "$E2E_TMP/host.out" || e2e_fail "the core's end code was not logged"
[ "$(routes)" = "$routes_before" ] || e2e_fail "routes differ after the stop: $(routes)"

# Start again, then end the front end: the service stops the core and exits 0 within 3 s.
reply=$(post -H 'Content-Type: application/json' --data-binary @"$E2E_TMP/start.json" "$base/media/start")
[ "$reply" = '{"msg":"ok","code":0}' ] || e2e_fail "second start: $reply"
e2e_wait_tcp "$H" 127.0.0.1 "$socks_port"
kill "$front"
end=$((SECONDS + 3))
while kill -0 "$host_pid" 2>/dev/null; do
    [ $SECONDS -le $end ] || e2e_fail "the service still runs 3 s after the front end ended"
    sleep 0.05
done
status=0
wait "$host_pid" || status=$?
[ "$status" -eq 0 ] || e2e_fail "the service exited with $status"
grep -q "主进程结束" "$E2E_TMP/host.out" "$E2E_TMP/host.err" || e2e_fail "no end text"
if e2e_in "$H" bash -c "exec 3<>/dev/tcp/127.0.0.1/$socks_port" 2>/dev/null; then e2e_fail "core outlived the service"; fi
e2e_log "ok"
