# Shared by the comparison scripts under bench/ (bash; root: each works inside a network namespace of
# its own). Sourced by a script once it has read its arguments, it sets SRC (this checkout),
# TARN_BUILD_DIR (default: build/ of this checkout), RUN (tarn-run), CONN_RATE (the connection-rate
# client), CRR (the connect-echo-close client) and CURL (a download that prints its speed), brings in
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

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
mbs() { awk -v a="$1" 'BEGIN { printf "%.0f", a / 1e6 }'; }
gbit() { awk -v a="$1" 'BEGIN { printf "%.2f", a * 8 / 1e9 }'; }
# cpu_ticks PID: the process's user and system time, in clock ticks; rss_kib PID: its resident memory.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# bench_file_server NS SIZE_MIB PORT: serves big.bin, SIZE_MIB MiB, on 127.0.0.1:PORT in the namespace.
# A sparse file: the server's sendfile reads zero pages, so the disk never limits the figures.
bench_file_server() {
    local ns=$1 size=$2 port=$3
    mkdir -p "$E2E_TMP/data"
    truncate -s "${size}M" "$E2E_TMP/data/big.bin"
    e2e_bg "$ns" python3 "$SRC/tarn/tests/e2e/file_server.py" "$E2E_TMP/data" 127.0.0.1 "$port"
    e2e_wait_tcp "$ns" 127.0.0.1 "$port"
}

# bench_socks_conf FILE SOCKS_PORT PROXY_LINE [LOGLEVEL]: a configuration whose SOCKS5 inbound on
# 127.0.0.1:SOCKS_PORT sends every connection to the one outbound PROXY_LINE ("NAME = protocol, ...").
bench_socks_conf() {
    cat >"$1" <<CONF
[General]
loglevel = ${4:-warning}
dns-server = 127.0.0.1
socks-interface = 127.0.0.1
socks-port = $2
[Proxy]
$3
[Rule]
FINAL, ${3%% =*}
CONF
}

# bench_proxy_core NS N SOCKS_PORT PROXY_LINE: a tarn-run (the N-th of the script) with the
# configuration of bench_socks_conf, its log in $E2E_TMP/tarn.N.log.
bench_proxy_core() {
    local conf="$E2E_TMP/tarn.$2.conf"
    bench_socks_conf "$conf" "$3" "$4"
    e2e_bg "$1" sh -c "ulimit -n 65535; exec env IS_ENCRYPT_CONF=false '$RUN' '$conf'" >"$E2E_TMP/tarn.$2.log" 2>&1
}

# bench_crr NS PORT SECONDS: connections per second through the SOCKS5 port: one client thread, one
# connection at a time, SOCKS5 CONNECT, a 1-byte request, its echo, close (bench_relay_speed rate).
bench_crr() {
    e2e_in "$1" "$CRR" rate --socks "$2" --seconds "$3" --echo 1 | awk '{print $2}'
}

# bench_interleaved NS OURS THEIRS ROUNDS CONCURRENCY SECONDS: rounds that alternate between two SOCKS5
# ports, ours measured twice in each round (first and last) for an A/A pair: a download of big.bin from
# bench_file_server on port HTTP (ours, theirs, ours), the connection rate of CONCURRENCY clients making
# small HTTP requests (ours, theirs) and the single-client connect-echo-close rate of bench_crr (ours,
# theirs, ours). Sets the medians BENCH_TP_OURS BENCH_TP_THEIRS (bytes/s), BENCH_CR_OURS BENCH_CR_THEIRS
# and BENCH_CRR_OURS BENCH_CRR_THEIRS (connections/s), and the A/A ratios BENCH_TP_AA and BENCH_CRR_AA
# (second / first measurement of ours: the noise of the run).
bench_interleaved() {
    local ns=$1 ours=$2 theirs=$3 rounds=$4 concurrency=$5 seconds=$6
    local url="http://127.0.0.1:$HTTP/big.bin" o_tp=() t_tp=() a_tp=() o_cr=() t_cr=() o_crr=() t_crr=() a_crr=() port
    for _ in $(seq "$rounds"); do
        o_tp+=("$(e2e_in "$ns" "${CURL[@]}" --socks5 "127.0.0.1:$ours" "$url")")
        t_tp+=("$(e2e_in "$ns" "${CURL[@]}" --socks5 "127.0.0.1:$theirs" "$url")")
        a_tp+=("$(e2e_in "$ns" "${CURL[@]}" --socks5 "127.0.0.1:$ours" "$url")")
        for port in "$ours" "$theirs"; do
            local cr
            cr=$(e2e_in "$ns" "$CONN_RATE" --concurrency "$concurrency" --seconds "$seconds" \
                --socks "127.0.0.1:$port" | awk '{print $2}')
            if [ "$port" = "$ours" ]; then o_cr+=("$cr"); else t_cr+=("$cr"); fi
        done
        o_crr+=("$(bench_crr "$ns" "$ours" "$seconds")")
        t_crr+=("$(bench_crr "$ns" "$theirs" "$seconds")")
        a_crr+=("$(bench_crr "$ns" "$ours" "$seconds")")
    done
    BENCH_TP_OURS=$(printf '%s\n' "${o_tp[@]}" | median)
    BENCH_TP_THEIRS=$(printf '%s\n' "${t_tp[@]}" | median)
    BENCH_TP_AA=$(ratio "$(printf '%s\n' "${a_tp[@]}" | median)" "$BENCH_TP_OURS")
    BENCH_CR_OURS=$(printf '%s\n' "${o_cr[@]}" | median)
    BENCH_CR_THEIRS=$(printf '%s\n' "${t_cr[@]}" | median)
    BENCH_CRR_OURS=$(printf '%s\n' "${o_crr[@]}" | median)
    BENCH_CRR_THEIRS=$(printf '%s\n' "${t_crr[@]}" | median)
    BENCH_CRR_AA=$(ratio "$(printf '%s\n' "${a_crr[@]}" | median)" "$BENCH_CRR_OURS")
}

# bench_crr_line LABEL: the connect-echo-close figures of the last bench_interleaved as one line.
bench_crr_line() {
    printf '%-24s crr: ours %s/s, theirs %s/s, ratio %s (A/A %s); download A/A %s\n' "$1" "$BENCH_CRR_OURS" \
        "$BENCH_CRR_THEIRS" "$(ratio "$BENCH_CRR_OURS" "$BENCH_CRR_THEIRS")" "$BENCH_CRR_AA" "$BENCH_TP_AA"
}
