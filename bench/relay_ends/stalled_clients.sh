#!/usr/bin/env bash
# Links whose clients stall after the server's end: N SOCKS5 links through tarn-run (SOCKS5 inbound ->
# direct) in a network namespace of its own (root needed), each to a server that sends 20 KiB and
# closes at once, while its client (a receive buffer of a few KiB) neither reads nor closes. For each
# core it prints the link lines written within --wait seconds of the last server's end ([OK] and
# [Err]), the link time they name (connected to the line: the server's end comes at the start) as
# median and largest, the descriptors the core holds and its CPU time (utime + stime) over --window
# seconds from one second after the last server's end, while every link waits, scaled to 10 s.
#
#   bench/relay_ends/stalled_clients.sh [--connections N] [--rounds R] [--window S] [--wait S] [--base DIR]
#
# --base names the build directory of another core (for example a build of main) measured in the same
# run, round by round in turn with this one (TARN_BUILD_DIR, default build/ of this checkout).
set -euo pipefail

CONNECTIONS=1000 ROUNDS=3 WINDOW=6 WAIT=40 BASE=
source "$(dirname "$0")/../lib.sh"
bench_options "connections=CONNECTIONS rounds=ROUNDS window=WINDOW wait=WAIT base=BASE" "$@"
bench_need "$RUN"
cores=("$RUN")
names=(this)
if [ -n "$BASE" ]; then
    bench_need "$BASE/tarn/ffi/tarn-run"
    cores+=("$BASE/tarn/ffi/tarn-run")
    names+=(base)
fi
ulimit -n "$(ulimit -Hn)"

SOCKS=1080 SERVER=8090
e2e_netns NS
# server.py PORT LOG: each connection gets 20 KiB and the end, then a line "ended" in LOG.
cat >"$E2E_TMP/server.py" <<'PY'
import socket, sys, threading
srv = socket.create_server(("127.0.0.1", int(sys.argv[1])), backlog=4096)
lock = threading.Lock()
def serve(conn):
    conn.sendall(b"s" * 20480)
    conn.close()
    with lock:
        with open(sys.argv[2], "a") as log:
            log.write("ended\n")
while True:
    conn, _ = srv.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
PY
# client.py SOCKS_PORT SERVER_PORT N: makes N links at once (at most 200 at a time), prints
# "connected" once all are made and holds them, reading nothing, until it is killed.
cat >"$E2E_TMP/client.py" <<'PY'
import asyncio, socket, struct, sys
socks, server, n = (int(a) for a in sys.argv[1:4])
held = []
async def recv_exact(loop, s, k):
    got = b""
    while len(got) < k:
        chunk = await loop.sock_recv(s, k - len(got))
        if not chunk:
            raise ConnectionError("closed during the handshake")
        got += chunk
    return got
async def link(loop, gate):
    async with gate:
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # 20 KiB do not fit
        s.setblocking(False)
        await loop.sock_connect(s, ("127.0.0.1", socks))
        await loop.sock_sendall(s, b"\x05\x01\x00")
        await recv_exact(loop, s, 2)
        await loop.sock_sendall(s, b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack("!H", server))
        await recv_exact(loop, s, 10)
        held.append(s)
async def main():
    loop = asyncio.get_running_loop()
    gate = asyncio.Semaphore(200)
    await asyncio.gather(*(link(loop, gate) for _ in range(n)))
    print("connected", len(held), flush=True)
    await asyncio.sleep(3600)
asyncio.run(main())
PY
ENDS="$E2E_TMP/ends"
e2e_bg "$NS" python3 "$E2E_TMP/server.py" $SERVER "$ENDS"
e2e_wait_tcp "$NS" 127.0.0.1 $SERVER
bench_socks_conf "$E2E_TMP/core.conf" $SOCKS "Direct = direct" info

hz=$(getconf CLK_TCK)
# one CORE NAME ROUND: a fresh core, the links, the figures as one row.
one() {
    local core=$1 name=$2 round=$3 log="$E2E_TMP/core.$2.$3.log" out="$E2E_TMP/client.$2.$3.out"
    e2e_bg "$NS" sh -c "ulimit -n 65535; exec env IS_ENCRYPT_CONF=false '$core' '$E2E_TMP/core.conf'" >"$log" 2>&1
    local pid=${E2E_PIDS[-1]}
    e2e_wait_tcp "$NS" 127.0.0.1 $SOCKS
    : >"$ENDS"
    e2e_bg "$NS" python3 "$E2E_TMP/client.py" $SOCKS $SERVER "$CONNECTIONS" >"$out"
    local client=${E2E_PIDS[-1]}
    e2e_wait_file "$out" "^connected $CONNECTIONS\$" 120
    local start=$SECONDS before after fds
    while [ "$(wc -l <"$ENDS")" -lt "$CONNECTIONS" ]; do
        [ $((SECONDS - start)) -lt 60 ] || e2e_fail "the servers did not end every link"
        sleep 0.1
    done
    start=$SECONDS
    sleep 1
    before=$(cpu_ticks "$pid")
    sleep "$WINDOW"
    after=$(cpu_ticks "$pid")
    fds=$(ls "/proc/$pid/fd" | wc -l)
    while [ "$(grep -c '\] \[tcp\] \[socks\]' "$log")" -lt "$CONNECTIONS" ] && [ $((SECONDS - start)) -lt "$WAIT" ]; do
        sleep 0.5
    done
    local lines="$E2E_TMP/lines.$name.$round" ok err times
    grep '\] \[tcp\] \[socks\]' "$log" >"$lines" || true
    kill "$client" 2>/dev/null || true
    kill "$pid" 2>/dev/null || true
    wait "$client" "$pid" 2>/dev/null || true
    ok=$(grep -c '\] \[OK\] ' "$lines" || true)
    err=$(grep -c '\] \[Err\] ' "$lines" || true)
    times=$(sed -n 's/.*\] \[[0-9]*ms\] \[\([0-9]*\)ms\] .*/\1/p' "$lines" | sort -n)
    printf '%-6s %5s %8s %6s %6s %10s %10s %6s %14s\n' "$name" "$round" "$CONNECTIONS" "$ok" "$err" \
        "$(printf '%s\n' $times | median)" "$(printf '%s\n' $times | tail -1)" "$fds" \
        "$(awk -v t=$((after - before)) -v hz="$hz" -v w="$WINDOW" 'BEGIN { printf "%.0f", t * 1000 / hz * 10 / w }')"
    grep -m1 '\] \[Err\] ' "$lines" | sed 's/^/    first [Err]: /' >&2 || true
}

printf '%-6s %5s %8s %6s %6s %10s %10s %6s %14s\n' core round links OK Err "median ms" "max ms" fds "CPU ms/10 s"
for ((r = 1; r <= ROUNDS; r++)); do
    for ((k = 0; k < ${#cores[@]}; k++)); do
        i=$(((k + r) % ${#cores[@]}))
        one "${cores[i]}" "${names[i]}" "$r"
    done
done
