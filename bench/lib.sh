# Shared by the comparison scripts under bench/ (bash; root: each works inside a network namespace of
# its own). Sourced by a script once it has read its arguments, it sets SRC (this checkout),
# TARN_BUILD_DIR (default: build/ of this checkout), RUN (tarn-run), CONN_RATE (the connection-rate
# client), CRR (bench_relay_speed: the connect-echo-close client, the throughput streams and their back
# end) and CURL (a download that prints its speed), brings in
# the e2e helpers (e2e_netns, e2e_bg,
# e2e_in, e2e_wait_tcp, E2E_TMP, ...) and defines the helpers below.
SRC="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
: "${TARN_BUILD_DIR:=$SRC/build}"
export TARN_BUILD_DIR TARN_SOURCE_DIR="$SRC"
source "$SRC/tarn/tests/e2e/lib.sh"
[ "$(id -u)" -eq 0 ] || e2e_fail "needs root (it works inside a network namespace of its own)"

RUN="$TARN_BUILD_DIR/tarn/ffi/tarn-run"
CONN_RATE="$TARN_BUILD_DIR/bench/socks_direct/bench_socks_conn_rate"
CRR="$TARN_BUILD_DIR/bench/relay_speed/bench_relay_speed"
CURL=("${E2E_NO_PROXY_ENV[@]}" curl -sS --fail -o /dev/null -w '%{speed_download}\n')
# Extra arguments of the connection-rate client in bench_rounds and of tarn-run in bench_proxy_core
# (a script sets them after sourcing, e.g. BENCH_RUN_ARGS=(--threads 4)).
BENCH_CR_ARGS=()
BENCH_RUN_ARGS=()
# The outbound of bench_socks_conf's FINAL rule when it is not the first proxy line's own: another
# outbound that a line makes, e.g. "NAME_amux_xxx", the amux layer of line NAME with no protocol in it.
BENCH_FINAL=

# bench_need PATH|PROGRAM...: each built file (an absolute path) or program must be there.
bench_need() {
    local x
    for x in "$@"; do
        case $x in
        /*) [ -x "$x" ] || e2e_fail "missing $x (build first)" ;;
        *) command -v "$x" >/dev/null || e2e_fail "missing $x (scripts/install-deps)" ;;
        esac
    done
}

# bench_options "NAME=VAR ..." ARGS...: sets each VAR from a "--NAME value" pair of the arguments;
# anything else prints the usage and ends the script with status 2.
bench_options() {
    local spec=$1 pair found
    shift
    while [ $# -gt 0 ]; do
        found=
        for pair in $spec; do
            if [ "$1" = "--${pair%%=*}" ] && [ $# -ge 2 ]; then
                printf -v "${pair#*=}" '%s' "$2"
                found=1
            fi
        done
        if [ -z "$found" ]; then
            echo "usage: $0$(for pair in $spec; do printf ' [--%s %s]' "${pair%%=*}" "${pair#*=}"; done)" >&2
            exit 2
        fi
        shift 2
    done
}

# bench_pair_options PEER ARGS...: the command line of the scripts that pair tarn-run with a peer's own
# client (--size MiB --rounds --seconds --concurrency --threads --peer-cores; defaults 512, 3, 5, 32, one
# thread, every core) and what follows from it: BENCH_RUN_ARGS for tarn-run, PEER_ENV (GOMAXPROCS, for a
# Go peer) for the peer's client, and BENCH_CR_ARGS: the client closes first, as a peer may hold a link
# for a second after the server's end of sending. Checks for the programs the script needs (PEER among
# them).
bench_pair_options() {
    local peer=$1
    shift
    SIZE_MIB=512 ROUNDS=3 SECONDS_EACH=5 CONCURRENCY=32 THREADS=0 PEER_CORES=0
    bench_options "size=SIZE_MIB rounds=ROUNDS seconds=SECONDS_EACH concurrency=CONCURRENCY threads=THREADS peer-cores=PEER_CORES" "$@"
    if [ "$THREADS" -gt 0 ]; then BENCH_RUN_ARGS=(--threads "$THREADS"); fi
    PEER_ENV=()
    if [ "$PEER_CORES" -gt 0 ]; then PEER_ENV=(GOMAXPROCS="$PEER_CORES"); fi
    BENCH_CR_ARGS=(--close-by client)
    bench_need "$RUN" "$CONN_RATE" "$CRR" "$peer"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
mbs() { awk -v a="$1" 'BEGIN { printf "%.0f", a / 1e6 }'; }
gbit() { awk -v a="$1" 'BEGIN { printf "%.2f", a * 8 / 1e9 }'; }

# bench_ab_base: for a script of two builds (after bench_options): --base DIR names the older build's
# folder (made absolute in BASE), and ROUNDS is even, so that each build goes first in half of them.
bench_ab_base() {
    [ -n "$BASE" ] || e2e_fail "--base DIR names the older build (its tarn-run)"
    if [ $((ROUNDS % 2)) -ne 0 ] || [ "$ROUNDS" -le 0 ]; then
        e2e_fail "--rounds $ROUNDS: an even number, so that each build goes first in half of the rounds"
    fi
    BASE=$(cd "$BASE" && pwd)
}

# bench_ab_cases CASE...: BENCH_CASES, the measurements of a round in order, one "NAME DIR" each: a
# CASE is a NAME, measured up and down, or NAME:DIR, measured DIR only.
bench_ab_cases() {
    local c
    BENCH_CASES=()
    for c in "$@"; do
        case $c in
        *:up | *:down) BENCH_CASES+=("${c%:*} ${c##*:}") ;;
        *:*) e2e_fail "case $c: NAME, NAME:up or NAME:down" ;;
        *) BENCH_CASES+=("$c up" "$c down") ;;
        esac
    done
}

# bench_ab_rounds MEASURE CASE...: ROUNDS rounds of two builds, "before" and "after": in each, every
# measurement of bench_ab_cases (which sets BENCH_CASES) with both builds back to back ("MEASURE NAME
# BUILD DIR"), the build that goes first alternating from round to round (on a shared machine the first
# of two is often the slower), so that each goes first in half of the rounds when ROUNDS is even.
# FIRST[R] names the build that went first in round R (from 0).
bench_ab_rounds() {
    local measure=$1
    shift
    local r m b order
    bench_ab_cases "$@"
    FIRST=()
    for ((r = 0; r < ROUNDS; r++)); do
        order=(before after)
        [ $((r % 2)) -eq 1 ] && order=(after before)
        FIRST[r]=${order[0]}
        e2e_log "round $((r + 1)) of $ROUNDS, ${order[0]} first"
        for m in "${BENCH_CASES[@]}"; do
            for b in "${order[@]}"; do "$measure" "${m% *}" "$b" "${m#* }"; done
        done
    done
}

# Of the figures a measurement appends to RES/NAME, one line a round (NAME: CASE.BUILD.DIR[.KIND]):
# bench_fig NAME, their median; bench_paired CASE DIR, the median of the rounds' own after / before;
# bench_row NAME R, round R's (from 0).
bench_fig() { median <"$RES/$1"; }
bench_paired() { paste "$RES/$1.before.$2" "$RES/$1.after.$2" | awk '{ print ($1 > 0 ? $2 / $1 : 0) }' | median; }
bench_row() { sed -n "$(($2 + 1))p" "$RES/$1"; }
# cpu_ticks PID: the process's user and system time, in clock ticks; rss_kib PID: its resident memory.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
# cpu_per_gb TICKS BYTES_PER_S SECONDS: the CPU seconds per GB of a process that used TICKS clock ticks
# during one stream timed over SECONDS at BYTES_PER_S (the stream moves bytes for one second more, to get
# up to speed first); prints nothing for a stream that moved nothing.
cpu_per_gb() {
    awk -v t="$1" -v hz="$(getconf CLK_TCK)" -v b="$2" -v s="$3" \
        'BEGIN { if (b > 0) printf "%.3f\n", (t / hz) / (b * (s + 1) / 1e9) }'
}

# bench_file_server NS SIZE_MIB PORT: serves big.bin, SIZE_MIB MiB, on 127.0.0.1:PORT in the namespace.
# A sparse file: the server's sendfile reads zero pages, so the disk never limits the figures.
bench_file_server() {
    local ns=$1 size=$2 port=$3
    mkdir -p "$E2E_TMP/data"
    truncate -s "${size}M" "$E2E_TMP/data/big.bin"
    e2e_bg "$ns" python3 "$SRC/tarn/tests/e2e/file_server.py" "$E2E_TMP/data" 127.0.0.1 "$port"
    e2e_wait_tcp "$ns" 127.0.0.1 "$port"
}

# bench_socks_conf FILE SOCKS_PORT PROXY_LINE [LOGLEVEL [TUN]]: a configuration whose SOCKS5 inbound on
# 127.0.0.1:SOCKS_PORT (and TUN inbound, given TUN: "device, address, netmask, gateway, mtu") sends every
# connection to the one outbound PROXY_LINE ("NAME = protocol, ..."), or to BENCH_FINAL when set.
bench_socks_conf() {
    cat >"$1" <<CONF
[General]
loglevel = ${4:-warning}
dns-server = 127.0.0.1
socks-interface = 127.0.0.1
socks-port = $2
${5:+tun = $5}
[Proxy]
$3
[Rule]
FINAL, ${BENCH_FINAL:-${3%% =*}}
CONF
}

# bench_core NS NAME RUN SOCKS_PORT PROXY_LINE [TUN]: the tarn-run RUN (with the libtarn.so beside it,
# should it link one) in the namespace, with the configuration of bench_socks_conf, tarn.NAME.conf and
# its log tarn.NAME.log in $E2E_TMP; CORE_PID is its pid. Returns at once.
bench_core() {
    local conf="$E2E_TMP/tarn.$2.conf"
    bench_socks_conf "$conf" "$4" "$5" warning "${6:-}"
    e2e_bg "$1" sh -c "ulimit -n 65535; exec env LD_LIBRARY_PATH='$(dirname "$3")' IS_ENCRYPT_CONF=false '$3' \
        ${BENCH_RUN_ARGS[*]} '$conf'" >"$E2E_TMP/tarn.$2.log" 2>&1
    CORE_PID=${E2E_PIDS[-1]}
}

# bench_proxy_core NS N SOCKS_PORT PROXY_LINE: bench_core of this build's tarn-run (the N-th core of
# the script).
bench_proxy_core() { bench_core "$1" "$2" "$RUN" "$3" "$4"; }

# bench_tun_core NS RUN DEV ADDR SOCKS_PORT RANGE PROXY_LINE: bench_core (named DEV) with a TUN device
# DEV as well (address ADDR/24, gateway ADDR's .2, MTU 1500); returns once the SOCKS5 port listens and
# the device is up, with RANGE routed into it.
bench_tun_core() {
    local ns=$1 run=$2 dev=$3 addr=$4 port=$5 range=$6
    bench_core "$ns" "$dev" "$run" "$port" "$7" "$dev, $addr, 255.255.255.0, ${addr%.*}.2, 1500"
    e2e_wait_tcp "$ns" 127.0.0.1 "$port"
    local end=$((SECONDS + 20))
    until ip -n "$ns" link show "$dev" >/dev/null 2>&1; do
        [ $SECONDS -lt $end ] || e2e_fail "no device $dev: $(cat "$E2E_TMP/tarn.$dev.log")"
        sleep 0.1
    done
    ip -n "$ns" route add "$range" dev "$dev"
}

# bench_vmess_server NS ADDR PORT UUID: a v2ray VMess server on ADDR:PORT in the namespace (user UUID,
# alterId 0), everything on through "freedom". It takes the legacy header
# (V2RAY_VMESS_AEAD_DISABLED=true), the one tarn-run's VMess outbound sends. Returns at once.
bench_vmess_server() {
    local conf="$E2E_TMP/vmess-server.$3.json"
    cat >"$conf" <<JSON
{"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "$2", "port": $3, "protocol": "vmess",
   "settings": {"clients": [{"id": "$4", "alterId": 0}]}}],
 "outbounds": [{"protocol": "freedom"}]}
JSON
    e2e_bg "$1" env V2RAY_VMESS_AEAD_DISABLED=true v2ray -config "$conf" >/dev/null 2>&1
}

# Listening ports of the trojan, vmess and ws scripts lie above 65000: the connection-rate rounds widen the namespace's
# ephemeral range to 1024-65000, and a port that an outgoing connection holds cannot be listened on.

# bench_listener_pid NS PORT: the process listening on a TCP port in the namespace.
bench_listener_pid() {
    e2e_in "$1" ss -Hltnp "sport = :$2" | sed -n 's/.*pid=\([0-9]*\).*/\1/p' | head -1
}

# bench_crr NS PORT SECONDS: connections per second through the SOCKS5 port: one client thread, one
# connection at a time, SOCKS5 CONNECT, a 1-byte request, its echo, close (bench_relay_speed rate).
bench_crr() {
    e2e_in "$1" "$CRR" rate --socks "$2" --seconds "$3" --echo 1 | awk '{print $2}'
}

# bench_rounds NS ROUNDS CONCURRENCY SECONDS PORT...: interleaved rounds over SOCKS5 ports. Each round
# downloads big.bin from bench_file_server (port HTTP) through every port in turn, then measures the
# connection rate of CONCURRENCY clients making small HTTP requests (BENCH_CR_ARGS added) through every
# port in turn, then the single-client connect-echo-close rate of bench_crr through every port in turn;
# the order of the ports turns by one each round, so no port always goes first. A port given twice is
# measured twice (an A/A pair of one process). Sets the medians BENCH_TP[i] (bytes/s), BENCH_CR[i] and
# BENCH_CRR[i] (connections/s) and BENCH_CPU[i] (milliseconds of CPU the process behind the port used
# per connection in the CONCURRENCY rounds), i in the order of the ports given.
bench_rounds() {
    local ns=$1 rounds=$2 concurrency=$3 seconds=$4
    shift 4
    local ports=("$@") url="http://127.0.0.1:$HTTP/big.bin" n=$# r i k out before pid
    local -a tp cr crr cpu pids
    for ((i = 0; i < n; i++)); do pids[i]=$(bench_listener_pid "$ns" "${ports[i]}"); done
    for ((r = 0; r < rounds; r++)); do
        for ((k = 0; k < n; k++)); do
            i=$(((k + r) % n))
            tp[i]+="$(e2e_in "$ns" "${CURL[@]}" --socks5 "127.0.0.1:${ports[i]}" "$url") "
        done
        for ((k = 0; k < n; k++)); do
            i=$(((k + r) % n))
            pid=${pids[i]}
            before=$(cpu_ticks "$pid")
            out=$(e2e_in "$ns" "$CONN_RATE" --concurrency "$concurrency" --seconds "$seconds" \
                --socks "127.0.0.1:${ports[i]}" "${BENCH_CR_ARGS[@]}")
            cr[i]+="$(awk '{print $2}' <<<"$out") "
            cpu[i]+="$(awk -v t="$(($(cpu_ticks "$pid") - before))" -v hz="$(getconf CLK_TCK)" \
                '{ printf "%.3f", ($4 > 0 ? t * 1000 / hz / $4 : 0) }' <<<"$out") "
        done
        for ((k = 0; k < n; k++)); do
            i=$(((k + r) % n))
            crr[i]+="$(bench_crr "$ns" "${ports[i]}" "$seconds") "
        done
    done
    BENCH_TP=()
    BENCH_CR=()
    BENCH_CRR=()
    BENCH_CPU=()
    for ((i = 0; i < n; i++)); do
        BENCH_TP[i]=$(printf '%s\n' ${tp[i]} | median)
        BENCH_CR[i]=$(printf '%s\n' ${cr[i]} | median)
        BENCH_CRR[i]=$(printf '%s\n' ${crr[i]} | median)
        BENCH_CPU[i]=$(printf '%s\n' ${cpu[i]} | median)
    done
}

# bench_interleaved NS OURS THEIRS ROUNDS CONCURRENCY SECONDS: bench_rounds over ours, theirs and ours
# again (the A/A pair: the noise of the run). Sets the medians BENCH_TP_OURS BENCH_TP_THEIRS (bytes/s),
# BENCH_CR_OURS BENCH_CR_THEIRS and BENCH_CRR_OURS BENCH_CRR_THEIRS (connections/s), and the A/A ratios
# BENCH_TP_AA, BENCH_CR_AA and BENCH_CRR_AA (second / first measurement of ours).
bench_interleaved() {
    bench_rounds "$1" "$4" "$5" "$6" "$2" "$3" "$2"
    BENCH_TP_OURS=${BENCH_TP[0]}
    BENCH_TP_THEIRS=${BENCH_TP[1]}
    BENCH_TP_AA=$(ratio "${BENCH_TP[2]}" "${BENCH_TP[0]}")
    BENCH_CR_OURS=${BENCH_CR[0]}
    BENCH_CR_THEIRS=${BENCH_CR[1]}
    BENCH_CR_AA=$(ratio "${BENCH_CR[2]}" "${BENCH_CR[0]}")
    BENCH_CRR_OURS=${BENCH_CRR[0]}
    BENCH_CRR_THEIRS=${BENCH_CRR[1]}
    BENCH_CRR_AA=$(ratio "${BENCH_CRR[2]}" "${BENCH_CRR[0]}")
}

# bench_crr_line LABEL: the connect-echo-close figures of the last bench_interleaved as one line.
bench_crr_line() {
    printf '%-24s crr: ours %s/s, theirs %s/s, ratio %s (A/A %s); download A/A %s; conn/s A/A %s\n' "$1" \
        "$BENCH_CRR_OURS" "$BENCH_CRR_THEIRS" "$(ratio "$BENCH_CRR_OURS" "$BENCH_CRR_THEIRS")" "$BENCH_CRR_AA" \
        "$BENCH_TP_AA" "$BENCH_CR_AA"
}

BENCH_ROW_FORMAT='%-18s %9s %6s %6s %5s %5s %9s %6s %6s %5s %5s %8s %6s %6s %5s %5s %7s %7s %5s\n'

# bench_pair_header PEER: the column heads of bench_pair_row (MB/s of the download, connections/s of the
# concurrent clients, connect-echo-close per second, CPU milliseconds per connection).
bench_pair_header() {
    printf "$BENCH_ROW_FORMAT" "" "tarn MB/s" "tarn2" "$1" "ratio" "A/A" "tarn c/s" "tarn2" "$1" "ratio" "A/A" \
        "tarn crr" "tarn2" "$1" "ratio" "A/A" "tarn ms" "$1 ms" "ratio"
}

# bench_pair_row LABEL NS ROUNDS CONCURRENCY SECONDS OURS OURS2 THEIRS: bench_rounds over our port, a
# second identical core of ours (the A/A pair: the noise of the run) and the peer's port, printed as
# one row: download MB/s, connections/s and connect-echo-close/s of each with ours / peer and ours /
# ours2, and the CPU time per connection of ours and of the peer's process (ours / peer).
bench_pair_row() {
    local label=$1
    shift
    bench_rounds "$@"
    printf "$BENCH_ROW_FORMAT" "$label" \
        "$(mbs "${BENCH_TP[0]}")" "$(mbs "${BENCH_TP[1]}")" "$(mbs "${BENCH_TP[2]}")" \
        "$(ratio "${BENCH_TP[0]}" "${BENCH_TP[2]}")" "$(ratio "${BENCH_TP[0]}" "${BENCH_TP[1]}")" \
        "${BENCH_CR[0]}" "${BENCH_CR[1]}" "${BENCH_CR[2]}" \
        "$(ratio "${BENCH_CR[0]}" "${BENCH_CR[2]}")" "$(ratio "${BENCH_CR[0]}" "${BENCH_CR[1]}")" \
        "${BENCH_CRR[0]}" "${BENCH_CRR[1]}" "${BENCH_CRR[2]}" \
        "$(ratio "${BENCH_CRR[0]}" "${BENCH_CRR[2]}")" "$(ratio "${BENCH_CRR[0]}" "${BENCH_CRR[1]}")" \
        "${BENCH_CPU[0]}" "${BENCH_CPU[2]}" "$(ratio "${BENCH_CPU[0]}" "${BENCH_CPU[2]}")"
}
