# Shared by the comparison scripts under bench/ (bash; root: each works inside a network namespace of
# its own). Sourced by a script once it has read its arguments, it sets SRC (this checkout),
# TARN_BUILD_DIR (default: build/ of this checkout), RUN (tarn-run), CONN_RATE (the connection-rate
# client) and CURL (a download that prints its speed), brings in the e2e helpers (e2e_netns, e2e_bg,
# e2e_in, e2e_wait_tcp, E2E_TMP, ...) and defines the helpers below.
SRC="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
: "${TARN_BUILD_DIR:=$SRC/build}"
export TARN_BUILD_DIR TARN_SOURCE_DIR="$SRC"
source "$SRC/tarn/tests/e2e/lib.sh"
[ "$(id -u)" -eq 0 ] || e2e_fail "needs root (it works inside a network namespace of its own)"

RUN="$TARN_BUILD_DIR/tarn/ffi/tarn-run"
CONN_RATE="$TARN_BUILD_DIR/bench/socks_direct/bench_socks_conn_rate"
CURL=("${E2E_NO_PROXY_ENV[@]}" curl -sS --fail -o /dev/null -w '%{speed_download}\n')
# Extra arguments of the connection-rate client in bench_rounds and of tarn-run in bench_proxy_core
# (a script sets them after sourcing, e.g. BENCH_RUN_ARGS=(--threads 4)).
BENCH_CR_ARGS=()
BENCH_RUN_ARGS=()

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
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
mbs() { awk -v a="$1" 'BEGIN { printf "%.0f", a / 1e6 }'; }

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
    e2e_bg "$1" sh -c "ulimit -n 65535; exec env IS_ENCRYPT_CONF=false '$RUN' ${BENCH_RUN_ARGS[*]} '$conf'" \
        >"$E2E_TMP/tarn.$2.log" 2>&1
}

# Listening ports of the scripts lie above 65000: the connection-rate rounds widen the namespace's
# ephemeral range to 1024-65000, and a port that an outgoing connection holds cannot be listened on.

# bench_listener_pid NS PORT: the process listening on a TCP port in the namespace.
bench_listener_pid() {
    e2e_in "$1" ss -Hltnp "sport = :$2" | sed -n 's/.*pid=\([0-9]*\).*/\1/p' | head -1
}

# The CPU time a process has used, in clock ticks (user and system).
bench_cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# bench_rounds NS ROUNDS CONCURRENCY SECONDS PORT...: interleaved rounds over SOCKS5 ports. Each round
# downloads big.bin from bench_file_server (port HTTP) through every port in turn, then measures the
# connection rate through every port in turn; the order of the ports turns by one each round, so no
# port always goes first. Sets the medians BENCH_TP[i] (bytes/s), BENCH_CR[i] (connections/s) and
# BENCH_CPU[i] (milliseconds of CPU the process behind the port used per connection), i in the order of
# the ports given.
bench_rounds() {
    local ns=$1 rounds=$2 concurrency=$3 seconds=$4
    shift 4
    local ports=("$@") url="http://127.0.0.1:$HTTP/big.bin" n=$# r i k out before pid
    local -a tp cr cpu pids
    for ((i = 0; i < n; i++)); do pids[i]=$(bench_listener_pid "$ns" "${ports[i]}"); done
    for ((r = 0; r < rounds; r++)); do
        for ((k = 0; k < n; k++)); do
            i=$(((k + r) % n))
            tp[i]+="$(e2e_in "$ns" "${CURL[@]}" --socks5 "127.0.0.1:${ports[i]}" "$url") "
        done
        for ((k = 0; k < n; k++)); do
            i=$(((k + r) % n))
            pid=${pids[i]}
            before=$(bench_cpu_ticks "$pid")
            out=$(e2e_in "$ns" "$CONN_RATE" --concurrency "$concurrency" --seconds "$seconds" \
                --socks "127.0.0.1:${ports[i]}" "${BENCH_CR_ARGS[@]}")
            cr[i]+="$(awk '{print $2}' <<<"$out") "
            cpu[i]+="$(awk -v t="$(($(bench_cpu_ticks "$pid") - before))" -v hz="$(getconf CLK_TCK)" \
                '{ printf "%.3f", ($4 > 0 ? t * 1000 / hz / $4 : 0) }' <<<"$out") "
        done
    done
    BENCH_TP=()
    BENCH_CR=()
    BENCH_CPU=()
    for ((i = 0; i < n; i++)); do
        BENCH_TP[i]=$(printf '%s\n' ${tp[i]} | median)
        BENCH_CR[i]=$(printf '%s\n' ${cr[i]} | median)
        BENCH_CPU[i]=$(printf '%s\n' ${cpu[i]} | median)
    done
}

# bench_interleaved NS OURS THEIRS ROUNDS CONCURRENCY SECONDS: bench_rounds over two ports. Sets the
# medians BENCH_TP_OURS BENCH_TP_THEIRS (bytes/s) and BENCH_CR_OURS BENCH_CR_THEIRS (connections/s).
bench_interleaved() {
    bench_rounds "$1" "$4" "$5" "$6" "$2" "$3"
    BENCH_TP_OURS=${BENCH_TP[0]}
    BENCH_TP_THEIRS=${BENCH_TP[1]}
    BENCH_CR_OURS=${BENCH_CR[0]}
    BENCH_CR_THEIRS=${BENCH_CR[1]}
}

# bench_pair_header PEER: the column heads of bench_pair_row (MB/s of the download, connections/s, CPU
# milliseconds per connection).
bench_pair_header() {
    printf '%-20s %9s %6s %6s %6s %6s %9s %6s %6s %6s %6s %7s %7s %6s\n' "" "tarn MB/s" "tarn2" "$1" "ratio" \
        "A/A" "tarn c/s" "tarn2" "$1" "ratio" "A/A" "tarn ms" "$1 ms" "ratio"
}

# bench_pair_row LABEL NS ROUNDS CONCURRENCY SECONDS OURS OURS2 THEIRS: bench_rounds over our port, a
# second identical core of ours (the A/A pair: the noise of the run) and the peer's port, printed as
# one row: download MB/s and connections/s of each, ours / peer and ours / ours2, and the CPU time per
# connection of ours and of the peer's process (ours / peer).
bench_pair_row() {
    local label=$1
    shift
    bench_rounds "$@"
    printf '%-20s %9s %6s %6s %6s %6s %9s %6s %6s %6s %6s %7s %7s %6s\n' "$label" \
        "$(mbs "${BENCH_TP[0]}")" "$(mbs "${BENCH_TP[1]}")" "$(mbs "${BENCH_TP[2]}")" \
        "$(ratio "${BENCH_TP[0]}" "${BENCH_TP[2]}")" "$(ratio "${BENCH_TP[0]}" "${BENCH_TP[1]}")" \
        "${BENCH_CR[0]}" "${BENCH_CR[1]}" "${BENCH_CR[2]}" \
        "$(ratio "${BENCH_CR[0]}" "${BENCH_CR[2]}")" "$(ratio "${BENCH_CR[0]}" "${BENCH_CR[1]}")" \
        "${BENCH_CPU[0]}" "${BENCH_CPU[2]}" "$(ratio "${BENCH_CPU[0]}" "${BENCH_CPU[2]}")"
}
