#!/usr/bin/env bash
# The relay road side by side: tarn-run's SOCKS5 inbound routing to "direct" against the same work done
# with no proxy (raw loopback, the ceiling) and through microsocks, all inside a network namespace this
# script creates (root needed), on the same back ends (bench_relay_speed's own), interleaved: every
# round measures each path once, in turn, and the table gives the median of the rounds.
#   1. one link: bytes/s up (client -> back end) and down, and four links down at once;
#   2. proxy CPU seconds per GB relayed (the one-link runs, up and down together);
#   3. connections/s: one client thread, a 5-byte request, its echo, close, one connection at a time;
#   (tarn is measured a second time at the end of each round, "tarn2": tarn2 / tarn is an A/A pair);
#   4. idle links: the proxy's resident memory per link with COUNT links held open (each checked with
#      an echo first), over its resident memory before.
#
#   bench/relay_speed/relay_speed.sh [--threads N] [--rounds R] [--seconds S] [--links COUNT]
#
# --threads is handed to tarn-run (a runtime on N threads; default: single-threaded). The environment
# reaches tarn-run, so options apply (e.g. LINK_BUFFER_SIZE=64). The build directory is TARN_BUILD_DIR
# (default: build/ of this checkout); TARN_RUN names another tarn-run to measure (e.g. an older build).
set -euo pipefail

THREADS=0
ROUNDS=5
SECONDS_EACH=5
LINKS=10000
source "$(dirname "$0")/../lib.sh"
bench_options "threads=THREADS rounds=ROUNDS seconds=SECONDS_EACH links=LINKS" "$@"
RUN="${TARN_RUN:-$RUN}"
TOOL="$TARN_BUILD_DIR/bench/relay_speed/bench_relay_speed"
bench_need "$RUN" "$TOOL" microsocks

# Every idle link costs the proxy two descriptors and the holder two more (its end and the echo's):
# raise the limit as far as the hard limit allows, and hold fewer links when even that is too low.
ulimit -Hn $((2 * LINKS + 1024)) 2>/dev/null || true
ulimit -n "$(ulimit -Hn)"
max=$((($(ulimit -n) - 64) / 2))
if [ "$LINKS" -gt "$max" ]; then
    e2e_log "the descriptor limit ($(ulimit -n)) allows $max idle links, not $LINKS"
    LINKS=$max
fi

TARN=1080
MICRO=1081
e2e_netns NS
e2e_in "$NS" sysctl -qw net.ipv4.ip_local_port_range="1024 65000"

CONF="$E2E_TMP/tarn.conf"
cat >"$CONF" <<CONF_END
[General]
loglevel = warning
dns-server = 127.0.0.1
socks-interface = 127.0.0.1
socks-port = $TARN
[Proxy]
Direct = direct
[Rule]
FINAL, Direct
CONF_END
run_args=()
[ "$THREADS" -gt 0 ] && run_args=(--threads "$THREADS")

e2e_bg "$NS" env IS_ENCRYPT_CONF=false "$RUN" "${run_args[@]}" "$CONF" >"$E2E_TMP/tarn.log" 2>&1
TARN_PID=${E2E_PIDS[-1]}
e2e_bg "$NS" microsocks -i 127.0.0.1 -p $MICRO >/dev/null 2>&1
MICRO_PID=${E2E_PIDS[-1]}
for port in $TARN $MICRO; do e2e_wait_tcp "$NS" 127.0.0.1 "$port"; done
# (ip netns exec replaces itself with the program: the pids are the proxies' own.)


# "tarn2" measures tarn again at the end of every round: tarn2 / tarn is the A/A pair, the noise of the run.
declare -A PORT=([raw]=0 [tarn]=$TARN [micro]=$MICRO [tarn2]=$TARN)
declare -A PID=([tarn]=$TARN_PID [micro]=$MICRO_PID [tarn2]=$TARN_PID)
RES="$E2E_TMP/results"
mkdir -p "$RES"

# measure PATH NAME tool-args...: one run; appends the figure to RES/PATH.NAME, and for a proxy the CPU
# seconds per GB of the run to RES/PATH.cpu.
measure() {
    local path=$1 name=$2 out t0 t1 fig
    shift 2
    [ "$path" = raw ] || t0=$(cpu_ticks "${PID[$path]}")
    out=$(e2e_in "$NS" "$TOOL" "$@" --socks "${PORT[$path]}")
    fig=$(awk '{print $2}' <<<"$out")
    echo "$fig" >>"$RES/$path.$name"
    if [ "$path" != raw ] && [ "$name" != rate ]; then
        t1=$(cpu_ticks "${PID[$path]}")
        cpu_per_gb $((t1 - t0)) "$fig" "$SECONDS_EACH" >>"$RES/$path.cpu.$name"
    fi
    e2e_log "  $path $name: $out"
}

for r in $(seq "$ROUNDS"); do
    e2e_log "round $r of $ROUNDS"
    for path in raw tarn micro tarn2; do
        measure $path up throughput --dir up --seconds "$SECONDS_EACH"
        measure $path down throughput --dir down --seconds "$SECONDS_EACH"
        measure $path down4 throughput --dir down --streams 4 --seconds "$SECONDS_EACH"
        measure $path rate rate --seconds "$SECONDS_EACH"
    done
done

fig() { median <"$RES/$1.$2"; }
cpu() { cat "$RES/$1.cpu.up" "$RES/$1.cpu.down" | median; }

# Idle links: the proxy's growth in resident memory while the holder keeps them open.
hold() {
    local path=$1 base held rss fifo="$E2E_TMP/hold.$1"
    sleep 1
    base=$(rss_kib "${PID[$path]}")
    mkfifo "$fifo"
    e2e_in "$NS" python3 "$SRC/bench/ss/idle_links.py" "${PORT[$path]}" "$LINKS" <"$fifo" >"$fifo.out" 2>/dev/null &
    local holder=$!
    exec 9>"$fifo"
    for _ in $(seq 600); do
        grep -q '^held' "$fifo.out" 2>/dev/null && break
        kill -0 $holder 2>/dev/null || break
        sleep 0.2
    done
    held=$(awk '/^held/ {print $2}' "$fifo.out")
    sleep 1
    rss=$(rss_kib "${PID[$path]}")
    exec 9>&-
    wait $holder || true
    e2e_log "  $path: held ${held:-0} links, RSS $base -> $rss KiB"
    awk -v r="$rss" -v b="$base" -v n="${held:-0}" 'BEGIN { printf "%.1f", (n > 0 ? (r - b) / n : 0) }'
}
e2e_log "idle links: $LINKS each"
idle_tarn=$(hold tarn)
sleep 2
idle_micro=$(hold micro)

mode="single-threaded"
[ "$THREADS" -gt 0 ] && mode="--threads $THREADS"
echo
echo "relay_speed (tarn-run $mode, LINK_BUFFER_SIZE=${LINK_BUFFER_SIZE:-default}; medians of $ROUNDS interleaved rounds, ${SECONDS_EACH} s each)"
printf '%-12s %10s %10s %12s %14s %10s %14s\n' "" "up Gbit/s" "down" "4 down" "CPU s/GB" "conn/s" "idle KiB/link"
for path in raw tarn micro; do
    c="-"; i="-"
    [ "$path" = raw ] || c=$(cpu $path)
    [ "$path" = tarn ] && i=$idle_tarn
    [ "$path" = micro ] && i=$idle_micro
    printf '%-12s %10s %10s %12s %14s %10s %14s\n' "$path" "$(gbit "$(fig $path up)")" "$(gbit "$(fig $path down)")" \
        "$(gbit "$(fig $path down4)")" "$c" "$(fig $path rate)" "$i"
done
echo
echo "ratios"
printf '%-28s %10s %10s %12s %10s\n' "" "up" "down" "4 down" "conn/s"
for pair in "tarn raw" "micro raw" "tarn micro" "tarn2 tarn"; do
    set -- $pair
    printf '%-28s %10s %10s %12s %10s\n' "$1 / $2" "$(ratio "$(fig $1 up)" "$(fig $2 up)")" \
        "$(ratio "$(fig $1 down)" "$(fig $2 down)")" "$(ratio "$(fig $1 down4)" "$(fig $2 down4)")" \
        "$(ratio "$(fig $1 rate)" "$(fig $2 rate)")"
done
printf '%-28s %10s\n' "4 down / 1 down, tarn" "$(ratio "$(fig tarn down4)" "$(fig tarn down)")"
printf '%-28s %10s\n' "idle KiB/link, tarn / micro" "$(ratio "$idle_tarn" "$idle_micro")"
