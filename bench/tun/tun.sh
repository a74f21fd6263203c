#!/usr/bin/env bash
# The TUN road side by side with the kernel and with the SOCKS5 roads, inside network namespaces this
# script creates (root needed). Every round measures each path once, in turn, and the tables give the
# medians of the rounds; each throughput table has an A/A pair (one path measured twice per round, under
# two names) that shows how far two measurements of the same thing differ on this machine.
#   1. the packet stack alone: tun_stack_tool (the TUN device and the stack; every connection relayed to
#      127.0.0.1 on the port it dialled) against kernel loopback, one iperf3 stream up and one down (-R),
#      and the harness's CPU seconds per GB;
#   2. idle connections: the harness's resident memory per connection while LINKS connections are held
#      open through the device;
#   3. the TUN road to a Shadowsocks server (aes-256-gcm): tarn-run's TUN inbound and its SOCKS5 inbound,
#      in one process, both to one ss-server in a second namespace behind a veth pair, and ss-local doing
#      the SOCKS5 road's job with the same server; one stream up and one down, and the core's CPU seconds
#      per GB;
#   4. the same roads with a plain bulk TCP writer: an iperf3 client in the client's namespace and its
#      server behind ss-server, one stream up and one down (-R). Its writes reach the device as the
#      kernel's large segments (up to 64 KiB each) at whatever pace the road takes them. Measured first,
#      every round up before any round down (see there), and listed round by round as well;
#   5. what idle links hold after a transfer: in a core of its own for each figure, N connections (200,
#      then 1000) on the TUN road and on the SOCKS5 road to the same ss-server each upload 1 MiB (or
#      download it), one after the other, and then stay open and idle; the core's resident memory per
#      link, grown from before the first of them (after one link that came and went, so that what the
#      first link sets up once is not counted).
# The streams of table 3 are bench_relay_speed's: its back end ("serve") listens on an address that the
# client reaches through the device or through a SOCKS5 proxy. iperf3 speaks no SOCKS5: on the SOCKS5
# roads of table 4 it connects to bench_relay_speed's forwarder, which dials the iperf3 server through
# the proxy and splices the bytes (its CPU is not the core's and is not counted).
#
#   bench/tun/tun.sh [--rounds R] [--seconds S] [--links N] [--base DIR[,DIR2]] [--tables "stack idle ss bulk held"]
#
# --tables names the tables to measure (default: all five).
# --base DIR adds the rows of an older build, measured in the same rounds (before-and-after figures from
# one run): DIR holds its tarn-run, libtarn.so and tun_stack_tool. A second DIR after a comma adds a
# third build's rows (-base2). The build directory is TARN_BUILD_DIR (default: build/ of this checkout).
set -euo pipefail

ROUNDS=3
SECONDS_EACH=5
LINKS=1000
BASE=
TABLES="stack idle ss bulk held"
source "$(dirname "$0")/../lib.sh"
bench_options "rounds=ROUNDS seconds=SECONDS_EACH links=LINKS base=BASE tables=TABLES" "$@"
wanted() { [[ " $TABLES " == *" $1 "* ]]; }
TOOL="$TARN_BUILD_DIR/bench/relay_speed/bench_relay_speed"
HARNESS="$TARN_BUILD_DIR/tarn/tests/proxy/tun/tun_stack_tool"
bench_need "$RUN" "$TOOL" "$HARNESS" ss-server ss-local iperf3
[ -c /dev/net/tun ] || e2e_fail "no /dev/net/tun"
# The older builds and the suffix of their rows: -base, -base2.
BASES=()
SUFFIX=()
IFS=, read -r -a given <<<"$BASE"
for dir in "${given[@]}"; do
    BASES+=("$(cd "$dir" && pwd)")
    if [ ${#BASES[@]} -gt 1 ]; then SUFFIX+=("-base${#BASES[@]}"); else SUFFIX+=(-base); fi
    bench_need "${BASES[-1]}/tarn-run" "${BASES[-1]}/tun_stack_tool"
done
PASSWORD=bench-password
SS_LINE="SS = ss, 10.202.0.2, 8388, encrypt-method=aes-256-gcm, password=$PASSWORD"
RES="$E2E_TMP/results"
mkdir -p "$RES"
declare -A TARGET SOCKS PID

# measure TABLE PATH DIR: one stream of SECONDS_EACH seconds (after one to get up to speed) on PATH;
# appends the rate to RES/TABLE.PATH.DIR and, for a path with a process in PID, its CPU seconds per GB.
# Tables stack and bulk run iperf3 to TARGET (for bulk, a forwarder's port on the SOCKS5 roads), table ss
# bench_relay_speed to TARGET, through the proxy on port SOCKS where the path has one.
measure() {
    local table=$1 path=$2 dir=$3 ns=${NS_OF[$1]} args=() out fig t0 t1 target
    target=${TARGET[$table.$path]:-${TARGET[$path]}}
    [ -n "${PID[$path]:-}" ] && t0=$(cpu_ticks "${PID[$path]}")
    if [ "$table" = stack ] || [ "$table" = bulk ]; then
        [ "$dir" = down ] && args=(-R)
        fig=$(e2e_in "$ns" iperf3 -c "${target%:*}" -p "${target#*:}" -t "$SECONDS_EACH" -O 1 -J "${args[@]}" |
            python3 -c 'import json,sys; print("%.0f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 8))')
    else
        [ -n "${SOCKS[$path]:-}" ] && args=(--socks "${SOCKS[$path]}")
        out=$(e2e_in "$ns" "$TOOL" throughput --dir "$dir" --seconds "$SECONDS_EACH" --to "$target" "${args[@]}")
        fig=$(awk '{print $2}' <<<"$out")
    fi
    echo "$fig" >>"$RES/$table.$path.$dir"
    if [ -n "${PID[$path]:-}" ]; then
        t1=$(cpu_ticks "${PID[$path]}")
        cpu_per_gb $((t1 - t0)) "$fig" "$SECONDS_EACH" >>"$RES/$table.$path.cpu"
    fi
    e2e_log "  $table $path $dir: $(gbit "$fig") Gbit/s"
}
# rounds TABLE PATH...: ROUNDS rounds, each measuring every path up and down, in turn.
rounds() {
    local table=$1 r p
    shift
    for r in $(seq "$ROUNDS"); do
        e2e_log "$table round $r of $ROUNDS"
        for p in "$@"; do
            measure "$table" "$p" up
            measure "$table" "$p" down
        done
    done
}
# rounds_up_first TABLE PATH...: ROUNDS rounds measuring every path up, in turn, then ROUNDS rounds down.
rounds_up_first() {
    local table=$1 dir r p
    shift
    for dir in up down; do
        for r in $(seq "$ROUNDS"); do
            e2e_log "$table round $r of $ROUNDS, $dir"
            for p in "$@"; do measure "$table" "$p" "$dir"; done
        done
    done
}
fig() { median <"$RES/$1.$2.$3"; }
cpu() { if [ -s "$RES/$1.$2.cpu" ]; then median <"$RES/$1.$2.cpu"; else echo -; fi; }

# table TABLE PATH...: the medians of each path, then the ratio of each path to the first.
table() {
    local t=$1 first=$2 p
    shift
    printf '%-16s %10s %10s %10s %10s %10s\n' "" "up Gbit/s" "down" "CPU s/GB" "up ratio" "down ratio"
    for p in "$@"; do
        printf '%-16s %10s %10s %10s %10s %10s\n' "$p" "$(gbit "$(fig "$t" "$p" up)")" "$(gbit "$(fig "$t" "$p" down)")" \
            "$(cpu "$t" "$p")" "$(ratio "$(fig "$t" "$p" up)" "$(fig "$t" "$first" up)")" \
            "$(ratio "$(fig "$t" "$p" down)" "$(fig "$t" "$first" down)")"
    done
}

# by_round TABLE PATH...: each round's figures of every path, up then down, and for each build the
# ratio of its TUN road to its SOCKS5 road in that round (tun/socks, tun-base/socks-base, ...).
by_round() {
    local t=$1 dir r p b
    shift
    for dir in up down; do
        printf '%-6s %5s' "$dir" round
        for p in "$@"; do printf ' %10s' "$p"; done
        for b in "" "${SUFFIX[@]}"; do printf ' %12s' "tun$b/socks$b"; done
        echo
        for r in $(seq "$ROUNDS"); do
            printf '%-6s %5s' "" "$r"
            for p in "$@"; do printf ' %10s' "$(gbit "$(sed -n "${r}p" "$RES/$t.$p.$dir")")"; done
            for b in "" "${SUFFIX[@]}"; do
                printf ' %12s' "$(ratio "$(sed -n "${r}p" "$RES/$t.tun$b.$dir")" "$(sed -n "${r}p" "$RES/$t.socks$b.$dir")")"
            done
            echo
        done
    done
}

# A harness (DIR's tun_stack_tool) on device DEV whose routed range is RANGE (203.0.113.0/24, then
# 198.51.100.0/24 and 192.0.2.0/24 for the older builds).
start_harness() {
    local tool=$1 dev=$2 addr=$3 range=$4 out="$E2E_TMP/$2.out"
    e2e_bg "$NS" "$tool" "$dev" "$addr" "${addr%.*}.2" 255.255.255.0 >"$out" 2>/dev/null
    HARNESS_PID=${E2E_PIDS[-1]}
    e2e_wait_file "$out" "^ready $dev\$" 20
    ip -n "$NS" route add "$range" dev "$dev"
}

# --- 1 and 2: the stack against the kernel ----------------------------------------------------------
e2e_netns NS
declare -A NS_OF=([stack]=$NS [ss]= [bulk]=)
e2e_bg "$NS" iperf3 -s -B 127.0.0.1 -p 15202 >/dev/null 2>&1
e2e_wait_tcp "$NS" 127.0.0.1 15202
start_harness "$HARNESS" utun241 10.98.0.1 203.0.113.0/24
PID[stack]=$HARNESS_PID
TARGET[kernel]=127.0.0.1:15202 TARGET[kernel-aa]=127.0.0.1:15202 TARGET[stack]=203.0.113.7:15202
STACK_PATHS=(kernel kernel-aa stack)
STACK_RANGES=(198.51.100 192.0.2)
for k in "${!BASES[@]}"; do
    start_harness "${BASES[k]}/tun_stack_tool" utun$((242 + k)) 10.$((97 - k)).0.1 "${STACK_RANGES[k]}.0/24"
    PID[stack${SUFFIX[k]}]=$HARNESS_PID
    TARGET[stack${SUFFIX[k]}]=${STACK_RANGES[k]}.7:15202
    STACK_PATHS+=("stack${SUFFIX[k]}")
done

if wanted stack; then rounds stack "${STACK_PATHS[@]}"; fi

# Idle connections through a harness: RSS growth per connection, the back end a plain HTTP server.
idle() {  # idle PID NET: KiB per connection held to NET.1-200
    e2e_in "$NS" python3 - "$1" "$2" "$LINKS" <<'PY'
import resource, socket, sys, time
pid, net, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
rss = lambda: int([l.split()[1] for l in open("/proc/%s/status" % pid) if l.startswith("VmRSS")][0])
time.sleep(1)
before = rss()
conns = [socket.create_connection(("%s.%d" % (net, 1 + i % 200), 15203), timeout=10) for i in range(count)]
time.sleep(1)
print("%.1f" % ((rss() - before) / count))
PY
}
if wanted idle; then
    e2e_bg "$NS" python3 -m http.server --bind 127.0.0.1 15203 >/dev/null 2>&1
    e2e_wait_tcp "$NS" 127.0.0.1 15203
    e2e_log "idle connections: $LINKS each"
    IDLE_STACK=$(idle "${PID[stack]}" 203.0.113)
    IDLE_BASES=()
    for k in "${!BASES[@]}"; do IDLE_BASES+=("$(idle "${PID[stack${SUFFIX[k]}]}" "${STACK_RANGES[k]}")"); done
fi

# forwarder PORT SOCKS TARGET: bench_relay_speed's forwarder in C on 127.0.0.1:PORT, to TARGET through
# the SOCKS5 proxy on 127.0.0.1:SOCKS.
forwarder() {
    local out="$E2E_TMP/forward.$1"
    e2e_bg "$C" "$TOOL" forward --listen "127.0.0.1:$1" --socks "$2" --to "$3" >"$out"
    e2e_wait_file "$out" "^forwarding\$" 20
}

# held ROAD DIR COUNT RUN [SUFFIX]: table 5's figure for one build (RUN, its rows' SUFFIX): KiB per link
# that a fresh core holds once COUNT links on ROAD (tun, socks) moved 1 MiB in DIR (up, down) each, one
# link after the other, and went idle.
held() {
    local road=$1 dir=$2 count=$3 run=$4 port=5203 fig
    [ "$dir" = down ] && port=5204
    bench_tun_core "$C" "$run" utun30 10.209.0.1 1090 10.210.0.0/24 "$SS_LINE"
    fig=$(e2e_in "$C" python3 - "$CORE_PID" "$road" "$dir" "$count" 10.210.0.1 "$port" 1090 <<'PY'
import asyncio, resource, socket, struct, sys
pid, road, direction, count, host, port, socks = sys.argv[1:8]
count, port, socks = int(count), int(port), int(socks)
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
rss = lambda: int([l.split()[1] for l in open("/proc/%s/status" % pid) if l.startswith("VmRSS")][0])

async def link():
    if road == "socks":
        r, w = await asyncio.open_connection("127.0.0.1", socks)
        w.write(b"\x05\x01\x00")
        await r.readexactly(2)
        w.write(b"\x05\x01\x00\x01" + socket.inet_aton(host) + struct.pack(">H", port))
        if (await r.readexactly(10))[1] != 0:
            raise SystemExit("the SOCKS5 connect was refused")
    else:
        r, w = await asyncio.open_connection(host, port)
    if direction == "up":  # 1 MiB up; the server says when it has all of it
        for _ in range(16):
            w.write(b"u" * 65536)
            await w.drain()
        await r.readexactly(1)
    else:  # a request byte, so that the core's sniffing of the first bytes does not wait, then 1 MiB down
        w.write(b"d")
        await r.readexactly(1 << 20)
    return w

async def main():
    (await link()).close()
    await asyncio.sleep(1)
    before = rss()
    gate = asyncio.Semaphore(1)  # links move their bytes one at a time; each stays open afterwards
    async def one():
        async with gate:
            return await link()
    held = await asyncio.gather(*(one() for _ in range(count)))
    await asyncio.sleep(2)
    print("%.1f" % ((rss() - before) / count))
    for w in held:
        w.close()

asyncio.run(main())
PY
    )
    kill "$CORE_PID"
    wait "$CORE_PID" 2>/dev/null || true
    echo "$fig" >"$RES/held.$road${5:-}.$dir.$count"
    e2e_log "  held $road${5:-} $dir, $count links: $fig KiB a link"
}

# --- 3, 4 and 5: the TUN road to Shadowsocks -------------------------------------------------------
if wanted ss || wanted bulk || wanted held; then
    e2e_netns C
    e2e_netns S
    NS_OF[ss]=$C NS_OF[bulk]=$C
    e2e_veth "$C" eth0 10.202.0.1/24 "$S" eth0 10.202.0.2/24
    # The back end's addresses: local in S, routed into a TUN device in C.
    ip -n "$S" addr add 10.203.0.1/32 dev lo
    ip -n "$S" addr add 10.207.0.1/32 dev lo
    ip -n "$S" addr add 10.208.0.1/32 dev lo
    ip -n "$S" addr add 10.210.0.1/32 dev lo
    e2e_bg "$S" ss-server -s 10.202.0.2 -p 8388 -k "$PASSWORD" -m aes-256-gcm -n 65535 >/dev/null 2>&1
    if wanted held; then
        # Table 5's back end: on 5203 it takes 1 MiB and answers one byte, on 5204 it takes one byte and
        # sends 1 MiB; then it keeps the connection until the client closes it.
        cat >"$E2E_TMP/held_server.py" <<'PY'
import asyncio, resource
hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

async def serve(r, w, up):
    try:
        if up:
            await r.readexactly(1 << 20)
            w.write(b"k")
        else:
            await r.readexactly(1)
            w.write(b"d" * (1 << 20))
        await w.drain()
        await r.read()
    except (ConnectionError, asyncio.IncompleteReadError):
        pass  # the script's probe of the port, or a link that went early
    w.close()

async def main():
    up = await asyncio.start_server(lambda r, w: serve(r, w, True), "0.0.0.0", 5203, backlog=1024)
    down = await asyncio.start_server(lambda r, w: serve(r, w, False), "0.0.0.0", 5204, backlog=1024)
    await asyncio.gather(up.serve_forever(), down.serve_forever())

asyncio.run(main())
PY
        e2e_bg "$S" python3 "$E2E_TMP/held_server.py" >/dev/null
    fi
    e2e_bg "$S" "$TOOL" serve --listen 0.0.0.0:5201 >/dev/null
    e2e_bg "$S" iperf3 -s -p 5202 >/dev/null 2>&1
    e2e_wait_tcp "$S" 10.203.0.1 5201
    e2e_wait_tcp "$S" 10.203.0.1 5202
    if wanted held; then
        e2e_wait_tcp "$S" 10.210.0.1 5203
        e2e_wait_tcp "$S" 10.210.0.1 5204
    fi
    e2e_bg "$C" ss-local -s 10.202.0.2 -p 8388 -l 1081 -b 127.0.0.1 -k "$PASSWORD" -m aes-256-gcm -n 65535 >/dev/null 2>&1

    bench_tun_core "$C" "$RUN" utun9 10.204.0.1 1080 10.203.0.0/24 "$SS_LINE"
    PID[tun]=$CORE_PID PID[socks]=$CORE_PID PID[socks-aa]=$CORE_PID
    TARGET[tun]=10.203.0.1:5201 TARGET[socks]=10.203.0.1:5201 TARGET[socks-aa]=10.203.0.1:5201
    TARGET[ss-local]=10.203.0.1:5201
    SOCKS[socks]=1080 SOCKS[socks-aa]=1080 SOCKS[ss-local]=1081
    SS_PATHS=(socks socks-aa tun ss-local)
    for k in "${!BASES[@]}"; do
        b=${SUFFIX[k]} net=10.$((207 + k)).0
        bench_tun_core "$C" "${BASES[k]}/tarn-run" utun$((10 + k)) 10.$((205 + k)).0.1 $((1082 + k)) "$net.0/24" "$SS_LINE"
        PID[tun$b]=$CORE_PID PID[socks$b]=$CORE_PID
        TARGET[tun$b]=$net.1:5201 TARGET[socks$b]=$net.1:5201 SOCKS[socks$b]=$((1082 + k))
        TARGET[bulk.tun$b]=$net.1:5202 TARGET[bulk.socks$b]=127.0.0.1:$((2082 + k))
        SS_PATHS+=("tun$b" "socks$b")
    done
    e2e_wait_tcp "$C" 127.0.0.1 1081

    # Table 4 first, its uploads before any download: a download through the device has the stack's
    # output queue grow and shrink, and the C library, seeing a large block freed, then raises its
    # own thresholds for the rest of the process, so a core's upload after one would no longer show how
    # it handles its heap (an upload alone, as a user may run one, does).
    if wanted bulk; then
        # iperf3's server behind ss-server; the SOCKS5 roads through a forwarder each.
        TARGET[bulk.tun]=10.203.0.1:5202
        TARGET[bulk.socks]=127.0.0.1:2080 TARGET[bulk.socks-aa]=127.0.0.1:2080
        TARGET[bulk.ss-local]=127.0.0.1:2081
        forwarder 2080 1080 10.203.0.1:5202
        forwarder 2081 1081 10.203.0.1:5202
        for k in "${!BASES[@]}"; do forwarder $((2082 + k)) $((1082 + k)) 10.$((207 + k)).0.1:5202; done
        rounds_up_first bulk "${SS_PATHS[@]}"
    fi
    if wanted ss; then rounds ss "${SS_PATHS[@]}"; fi
    if wanted held; then
        e2e_log "held links: each in a fresh core"
        for count in 200 1000; do
            for dir in up down; do
                for road in tun socks; do
                    held "$road" "$dir" "$count" "$RUN"
                    for k in "${!BASES[@]}"; do held "$road" "$dir" "$count" "${BASES[k]}/tarn-run" "${SUFFIX[k]}"; done
                done
            done
        done
    fi
fi

echo "tun (medians of $ROUNDS interleaved rounds, one stream, ${SECONDS_EACH} s each; ratios to the first row)"
echo
if wanted stack; then
    echo
    echo "1. the packet stack (tun_stack_tool) against kernel loopback (kernel-aa: the A/A pair)"
    table stack "${STACK_PATHS[@]}"
fi
if wanted idle; then
    echo
    echo "2. idle connections through the device: KiB per connection ($LINKS held)"
    printf '%-16s %10s\n' stack "$IDLE_STACK"
    for k in "${!BASES[@]}"; do printf '%-16s %10s\n' "stack${SUFFIX[k]}" "${IDLE_BASES[k]}"; done
fi
if wanted ss; then
    echo
    echo "3. to ss-server (aes-256-gcm) behind a veth: TUN road, tarn-run's SOCKS5 road, ss-local (socks-aa: the A/A pair)"
    table ss "${SS_PATHS[@]}"
fi
if wanted bulk; then
    echo
    echo "4. a bulk TCP writer (iperf3) to its server behind the same ss-server, on the same roads (socks-aa: the A/A pair)"
    table bulk "${SS_PATHS[@]}"
    echo
    echo "4, round by round: Gbit/s, and the TUN road of each build against that build's SOCKS5 road"
    by_round bulk "${SS_PATHS[@]}"
fi
if wanted held; then
    echo
    echo "5. idle links after 1 MiB each, up or down: the core's KiB per link (a fresh core for each figure)"
    printf '%-16s %10s %10s %10s %10s\n' "" "200 up" "200 down" "1000 up" "1000 down"
    for b in "" "${SUFFIX[@]}"; do
        for road in tun socks; do
            printf '%-16s' "$road$b"
            for count in 200 1000; do
                for dir in up down; do printf ' %10s' "$(cat "$RES/held.$road$b.$dir.$count")"; done
            done
            echo
        done
    done
fi
