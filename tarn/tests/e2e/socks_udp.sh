#!/usr/bin/env bash
# UDP through the SOCKS5 inbound as a client uses it: tarn-run opens a SOCKS5 inbound on loopback and
# sends everything to the direct outbound; a small SOCKS5 UDP client (python, below) associates and
#   - asks dnsmasq for a name and gets its answer, framed with dnsmasq's address;
#   - gets its datagrams back byte-exact from a socat UDP echo, by address and by a [Host] name;
#   - sees its session swept once idle (UDP_SESSION_TIMEOUT=2) and a new one start with its next datagram;
#   - is not served any more once its control connection is closed.
# Then SIGTERM ends the process cleanly with a UDP session still open.
# Arguments after the script name go to tarn-run (e.g. --threads 4 for a runtime on a pool).
source "$(dirname "$0")/lib.sh"
e2e_require_root

RUN="$TARN_BUILD_DIR/tarn/ffi/tarn-run"
[ -x "$RUN" ] || e2e_fail "missing $RUN"
TARN_ARGS=("$@")

# Ports are fixed: the namespace is this run's own.
SOCKS=1080
DNS=53
ECHO=7

e2e_netns NS

CONF="$E2E_TMP/tarn.conf"
cat >"$CONF" <<EOF
[General]
loglevel = trace
dns-server = 127.0.0.1
socks-interface = 127.0.0.1
socks-port = $SOCKS
[Proxy]
Direct = direct
[Rule]
FINAL, Direct
[Host]
echo.test = 127.0.0.1
EOF

LOG="$E2E_TMP/tarn.log"
e2e_bg "$NS" dnsmasq --no-daemon --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces \
    --listen-address=127.0.0.1 --port=$DNS --pid-file="$E2E_TMP/dnsmasq.pid" --address=/example.test/10.1.2.3
e2e_bg "$NS" socat UDP4-RECVFROM:$ECHO,bind=127.0.0.1,fork PIPE
e2e_bg "$NS" env IS_ENCRYPT_CONF=false UDP_SESSION_TIMEOUT=2 UDP_SESSION_TIMEOUT_CHECK_INTERVAL=1 \
    "$RUN" "${TARN_ARGS[@]}" "$CONF" >"$LOG" 2>&1
TARN_PID=${E2E_PIDS[-1]}
e2e_wait_tcp "$NS" 127.0.0.1 $SOCKS
# wait_udp PORT: waits until something listens on the UDP port.
wait_udp() {
    local end=$((SECONDS + 20))
    until e2e_in "$NS" ss -Hlun "sport = :$1" | grep -q .; do
        [ $SECONDS -lt $end ] || e2e_fail "nothing listens on udp port $1"
        sleep 0.1
    done
}
wait_udp $DNS
wait_udp $ECHO
wait_udp $SOCKS

CLIENT="$E2E_TMP/client.py"
cat >"$CLIENT" <<'EOF'
# A SOCKS5 UDP client (RFC 1928): UDP ASSOCIATE on a control connection, then datagrams to the relay,
# each behind the header RSV RSV FRAG ATYP ADDR PORT. Steps are named on the command line.
import os, random, socket, struct, sys, time

socks_port, dns_port, echo_port = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
steps = sys.argv[4].split(",")
status_file = sys.argv[5] if len(sys.argv) > 5 else None


def fail(msg):
    print("client: " + msg, file=sys.stderr)
    sys.exit(1)


def associate():
    c = socket.create_connection(("127.0.0.1", socks_port), timeout=10)
    c.sendall(b"\x05\x01\x00")
    if c.recv(2) != b"\x05\x00":
        fail("method refused")
    c.sendall(b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00")
    r = b""
    while len(r) < 10:
        chunk = c.recv(10 - len(r))
        if not chunk:
            fail("control connection closed")
        r += chunk
    if r[:4] != b"\x05\x00\x00\x01":
        fail("associate refused: %r" % r)
    relay = (socket.inet_ntoa(r[4:8]), struct.unpack("!H", r[8:10])[0])
    return c, relay


def header_ip(ip, port):
    return b"\x00\x00\x00\x01" + socket.inet_aton(ip) + struct.pack("!H", port)


def header_name(name, port):
    return b"\x00\x00\x00\x03" + bytes([len(name)]) + name.encode() + struct.pack("!H", port)


def exchange(u, relay, header, payload, timeout=5):
    u.settimeout(timeout)
    u.sendto(header + payload, relay)
    data, src = u.recvfrom(65535)
    if src != relay:
        fail("reply from %r, not the relay" % (src,))
    return data


def split_reply(data):
    if data[:3] != b"\x00\x00\x00" or data[3] != 1:
        fail("bad reply header %r" % data[:10])
    return socket.inet_ntoa(data[4:8]), struct.unpack("!H", data[8:10])[0], data[10:]


control, relay = associate()
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.bind(("127.0.0.1", 0))
if status_file:
    with open(status_file + ".tmp", "w") as f:
        f.write("%s:%d" % u.getsockname())
    os.rename(status_file + ".tmp", status_file)

for step in steps:
    if step == "dns":
        query = b"\x42\x42\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00" + b"\x07example\x04test\x00" + b"\x00\x01\x00\x01"
        ip, port, answer = split_reply(exchange(u, relay, header_ip("127.0.0.1", dns_port), query))
        if (ip, port) != ("127.0.0.1", dns_port):
            fail("dns answer from %s:%d" % (ip, port))
        if answer[:2] != b"\x42\x42" or answer[-4:] != bytes([10, 1, 2, 3]):
            fail("bad dns answer %r" % answer)
    elif step == "echo":
        rng = random.Random(7)
        # The largest datagram that fits the inbound's 2 KiB buffer behind the longest header used here.
        for size in [1, 1400, 2032] + [rng.randint(1, 2032) for _ in range(50)]:
            payload = bytes(rng.getrandbits(8) for _ in range(size))
            for header in (header_ip("127.0.0.1", echo_port), header_name("echo.test", echo_port)):
                ip, port, back = split_reply(exchange(u, relay, header, payload))
                if (ip, port) != ("127.0.0.1", echo_port) or back != payload:
                    fail("echo of %d bytes differs" % size)
    elif step.startswith("wait="):
        # Waits until the file named holds the line given after '='.
        path, _, needle = step[5:].partition("=")
        end = time.time() + 20
        while True:
            with open(path, errors="replace") as f:
                if needle in f.read():
                    break
            if time.time() > end:
                fail("no line %r in %s" % (needle, path))
            time.sleep(0.1)
    elif step == "close":
        control.close()
        time.sleep(0.5)
    elif step == "refused":
        try:
            exchange(u, relay, header_ip("127.0.0.1", echo_port), b"after", timeout=1)
        except socket.timeout:
            continue
        fail("served without an association")
    elif step == "hold":
        time.sleep(3600)
    else:
        fail("unknown step " + step)
EOF

e2e_log "dns, echo, sweep"
ADDR_FILE="$E2E_TMP/client.addr"
e2e_in "$NS" python3 "$CLIENT" $SOCKS $DNS $ECHO "dns,echo,wait=$LOG=removed 1 nat sessions,echo,close,refused" \
    "$ADDR_FILE" || { tail -30 "$LOG" >&2; e2e_fail "the SOCKS5 UDP client failed"; }
CLIENT_ADDR=$(cat "$ADDR_FILE")
grep -q "\[DEBUG\] added udp session $CLIENT_ADDR -> 127.0.0.1:$DNS (1)" "$LOG" || e2e_fail "no session added"
grep -q "\[DEBUG\] udp session $CLIENT_ADDR ended" "$LOG" || e2e_fail "the idle session was not swept"
[ "$(grep -c "added udp session $CLIENT_ADDR -> " "$LOG")" -eq 2 ] ||
    e2e_fail "the datagram after the sweep did not start a new session"
grep -q "\] \[OK\] \[udp\] \[[^]]*\] \[Direct\] \[[0-9]*ms\] \[[0-9]*ms\] \[0.00byte\] 127.0.0.1:$DNS\$" "$LOG" ||
    e2e_fail "no link line for the UDP flow"
grep -q "dropped a datagram from $CLIENT_ADDR without a udp association" "$LOG" ||
    e2e_fail "a datagram after the association ended was not dropped"

# SIGTERM with a session open: the process ends by itself with status 0.
e2e_log "SIGTERM with an open session"
rm -f "$ADDR_FILE"
e2e_bg "$NS" python3 "$CLIENT" $SOCKS $DNS $ECHO "echo,hold" "$ADDR_FILE"
end=$((SECONDS + 20))
until [ -s "$ADDR_FILE" ] && grep -q "added udp session $(cat "$ADDR_FILE") " "$LOG"; do
    [ $SECONDS -lt $end ] || e2e_fail "the second client did not start a session"
    sleep 0.1
done
kill -TERM "$TARN_PID"
end=$((SECONDS + 10))
while kill -0 "$TARN_PID" 2>/dev/null; do
    [ $SECONDS -lt $end ] || e2e_fail "tarn-run still runs 10 s after SIGTERM"
    sleep 0.1
done
rc=0
wait "$TARN_PID" || rc=$?
[ $rc -eq 0 ] || { tail -20 "$LOG" >&2; e2e_fail "tarn-run exited with status $rc after SIGTERM"; }
grep -q "removed runtime 1" "$LOG" || e2e_fail "no \"removed runtime\" line in the log"
e2e_log "SOCKS5 UDP to direct works (tarn-run ${TARN_ARGS[*]:-single-threaded})"
