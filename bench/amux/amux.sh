#!/usr/bin/env bash
# The amux outbound's bulk throughput of two builds side by side, measured in one run inside a network
# namespace this script creates (root needed): an older build (--base DIR, its tarn-run) as "before" and
# this build as "after". The road, all on the namespace's loopback:
#   bench_relay_speed throughput -> the core's SOCKS5 inbound -> amux over plain TCP -> amux_test_server
#   --forward -> bench_relay_speed serve (the back end).
# The rule sends every connection straight to the amux layer of a VMess line ("Mux_amux_xxx", the outbound
# the line makes besides its own), not to the line: each amux stream carries the client's bytes as they
# are, with no protocol and no cipher inside, so amux (its frames, its streams sharing one connection) is
# all the core adds to a plain relay. The test server is this build's (TARN_BUILD_DIR) for both builds:
# it is not what is measured, and the same program on both sides keeps the roads the same.
# Cases: STREAMS streams at once, all on one amux connection (the test server's log is checked for that
# after every measurement), whose client (bench_relay_speed throughput --write) hands WRITE bytes to each
# write (up: the client writes) or asks WRITE bytes of each read (down); the back end writes and reads
# 128 KiB a call:
#   1 x 128 KiB and 8 x 128 KiB, up and down: a bulk stream, and a few side by side;
#   64 x 2 KiB, 8 x 2 KiB, 64 x 16 KiB and 64 x 64 KiB up: many uploads at once in small writes;
#   64 x 2 KiB down: the same streams the other way, the control.
# Each measurement has a test server and so a connection of its own (see start_server). Each build runs
# a core for each case, whose amux line lets one connection carry the case's streams (amux-con) and any
# number of them in its life (amux-max), so that no case finds a half-used connection of another. Every
# round measures each case with both builds back to back, SECONDS each after one second to get up to
# speed. The build that goes first alternates from round to round, so each goes first in half of the
# rounds: the number of rounds is even. Printed: per case the median rate of each build, after / before
# of the medians and the median of the rounds' own after / before, the core's CPU seconds per GB (and
# after / before) and how busy the test server was (its CPU time over the stream's time: near 100 % it,
# not the core, may be what limits the rate); then every round's figures.
#
#   bench/amux/amux.sh --base DIR [--rounds R] [--seconds S]
#
# Defaults: 8 rounds of 5 s, about 20 minutes. DIR holds the older build's tarn-run; the current build is
# TARN_BUILD_DIR (default: build/ of this checkout), whose tarn-run, bench_relay_speed and
# amux_test_server are used. --base naming the current build's own tarn-run folder makes an A/A run:
# its ratios show how far two measurements of the same thing differ on this machine.
set -euo pipefail

ROUNDS=8
SECONDS_EACH=5
BASE=
source "$(dirname "$0")/../lib.sh"
bench_options "base=BASE rounds=ROUNDS seconds=SECONDS_EACH" "$@"
bench_ab_base
SERVER="$TARN_BUILD_DIR/tarn/tests/proxy/amux/amux_test_server"
bench_need "$RUN" "$BASE/tarn-run" "$CRR" "$SERVER"

BUILDS=(before after)
declare -A RUN_OF=([before]=$BASE/tarn-run [after]=$RUN)
# STREAMSxWRITE, up and down, or with :DIR, that direction only (bench_ab_cases).
CASES=(1x131072 8x131072 64x2048:up 8x2048:up 64x16384:up 64x65536:up 64x2048:down)
UUID=6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b
BACKEND=127.0.0.1:5201
BENCH_FINAL=Mux_amux_xxx
RES="$E2E_TMP/results"
mkdir -p "$RES"

# NAMES: the cases' STREAMSxWRITE, each once.
bench_ab_cases "${CASES[@]}"
NAMES=()
for m in "${BENCH_CASES[@]}"; do
    [[ " ${NAMES[*]} " == *" ${m% *} "* ]] || NAMES+=("${m% *}")
done

e2e_netns N
e2e_bg "$N" "$CRR" serve --listen "$BACKEND" >/dev/null
e2e_wait_tcp "$N" 127.0.0.1 "${BACKEND#*:}"

# Of NAME.BUILD: PID (the core), SOCKS (its port), AMUX (its amux test server's port), SRV_PID and
# SRV_LOG (that server's).
declare -A PID SOCKS AMUX SRV_PID SRV_LOG

# start_server KEY: starts KEY's amux test server with a fresh log; stop_server KEY stops it. Every
# measurement gets a server and a connection of their own, and stops them when it is done: no stream of
# an earlier measurement is left on a connection, or moving beside a later measurement (the back end of
# a down stream sends until its connection goes, as the client's end never reaches it through a link
# that was cut, and the core reads and drops what comes for a stream it ended). The core dials anew
# once the old connection is gone.
start_server() {
    local key=$1
    stop_server "$key"
    e2e_bg "$N" "$SERVER" --port "${AMUX[$key]}" --forward "$BACKEND" >"${SRV_LOG[$key]}" 2>&1
    SRV_PID[$key]=${E2E_PIDS[-1]}
    e2e_wait_tcp "$N" 127.0.0.1 "${AMUX[$key]}"
}
stop_server() {
    local key=$1
    if [ -n "${SRV_PID[$key]:-}" ]; then
        kill "${SRV_PID[$key]}" 2>/dev/null || true
        wait "${SRV_PID[$key]}" 2>/dev/null || true
        SRV_PID[$key]=
    fi
}

for k in 0 1; do
    b=${BUILDS[k]}
    for i in "${!NAMES[@]}"; do
        name=${NAMES[i]}
        key=$name.$b
        AMUX[$key]=$((18100 + 100 * k + i)) SOCKS[$key]=$((12000 + 100 * k + i))
        SRV_LOG[$key]="$E2E_TMP/amux_server.$key.log"
        bench_core "$N" "amux-$name-$b" "${RUN_OF[$b]}" "${SOCKS[$key]}" \
            "Mux = vmess, 127.0.0.1, ${AMUX[$key]}, username=$UUID, amux=true, amux-max=1024, amux-con=${name%x*}"
        PID[$key]=$CORE_PID
        e2e_wait_tcp "$N" 127.0.0.1 "${SOCKS[$key]}"
    done
done

# connections LOG: how many connections an amux test server took; streams LOG N: how many streams its
# connection N carried.
connections() { grep -c '^connection ' "$1" || true; }
streams() { grep -c "^stream [0-9]* on connection $2\$" "$1" || true; }
# size BYTES: "2K" for 2048.
size() { if [ $(($1 % 1024)) -eq 0 ]; then echo "$(($1 / 1024))K"; else echo "$1"; fi; }

# measure STREAMSxWRITE BUILD DIR: one measurement; appends its bytes/s to RES/NAME.BUILD.DIR, the core's
# CPU seconds per GB to RES/NAME.BUILD.DIR.cpu and the test server's busy percentage to .srv.
measure() {
    local key=$1.$2 n=${1%x*} write=${1#*x} dir=$3 t0 s0 t1 s1 fig conns log what
    what="$n x $(size "$write") $dir $2"
    start_server "$key"
    log=${SRV_LOG[$key]}
    conns=$(connections "$log")
    t0=$(cpu_ticks "${PID[$key]}") s0=$(cpu_ticks "${SRV_PID[$key]}")
    fig=$(e2e_in "$N" "$CRR" throughput --dir "$dir" --streams "$n" --write "$write" --seconds "$SECONDS_EACH" \
        --to "$BACKEND" --socks "${SOCKS[$key]}" | awk '{print $2}')
    t1=$(cpu_ticks "${PID[$key]}") s1=$(cpu_ticks "${SRV_PID[$key]}")
    stop_server "$key"
    awk -v f="$fig" 'BEGIN { exit !(f > 0) }' || e2e_fail "$what: the streams moved nothing"
    if [ "$n" -gt 1 ]; then
        # The server logs a stream at its first frame, which each stream sends as it opens (its direction).
        local now
        now=$(connections "$log")
        if [ "$now" -ne $((conns + 1)) ] || [ "$(streams "$log" "$now")" -ne "$n" ]; then
            e2e_fail "$what: the streams did not share one new connection: $(tail -20 "$log")"
        fi
    fi
    echo "$fig" >>"$RES/$key.$dir"
    cpu_per_gb $((t1 - t0)) "$fig" "$SECONDS_EACH" >>"$RES/$key.$dir.cpu"
    awk -v t=$((s1 - s0)) -v hz="$(getconf CLK_TCK)" -v s="$SECONDS_EACH" \
        'BEGIN { printf "%.0f\n", t / hz / (s + 1) * 100 }' >>"$RES/$key.$dir.srv"
    e2e_log "  $what: $(gbit "$fig") Gbit/s"
}

bench_ab_rounds measure "${CASES[@]}"

echo
echo "amux bulk throughput: before ($BASE/tarn-run) and after ($RUN)"
echo "road: SOCKS5 inbound -> amux (plain TCP, no protocol inside) -> $SERVER --forward -> back end"
echo "medians of $ROUNDS rounds, $SECONDS_EACH s each; each build went first in $((ROUNDS / 2)) of them"
echo "(streams on one connection, the client's bytes per write or read; Gbit/s, all streams together;"
echo " after/before: of the medians, and the median of the rounds' own; the core's CPU s/GB; the test"
echo " server's CPU time over the stream's, in %)"
printf '%7s %5s %-4s %7s %7s %6s %6s %8s %8s %6s %8s %8s\n' streams write dir before after ratio rounds \
    "CPU bef." "CPU aft." ratio "srv bef." "srv aft."
for m in "${BENCH_CASES[@]}"; do
    name=${m% *} dir=${m#* }
    before=$(bench_fig "$name.before.$dir") after=$(bench_fig "$name.after.$dir")
    cb=$(bench_fig "$name.before.$dir.cpu") ca=$(bench_fig "$name.after.$dir.cpu")
    printf '%7s %5s %-4s %7s %7s %6s %6.2f %8.3f %8.3f %6s %8.0f %8.0f\n' "${name%x*}" "$(size "${name#*x}")" "$dir" \
        "$(gbit "$before")" "$(gbit "$after")" "$(ratio "$after" "$before")" "$(bench_paired "$name" "$dir")" \
        "$cb" "$ca" "$(ratio "$ca" "$cb")" "$(bench_fig "$name.before.$dir.srv")" "$(bench_fig "$name.after.$dir.srv")"
done
echo
echo "round by round: Gbit/s, CPU s/GB and test server % of each build, after / before of the round"
printf '%7s %5s %-4s %5s %-6s %7s %7s %6s %8s %8s %8s %8s\n' streams write dir round first before after ratio \
    "CPU bef." "CPU aft." "srv bef." "srv aft."
for m in "${BENCH_CASES[@]}"; do
    name=${m% *} dir=${m#* }
    for ((r = 0; r < ROUNDS; r++)); do
        before=$(bench_row "$name.before.$dir" $r) after=$(bench_row "$name.after.$dir" $r)
        printf '%7s %5s %-4s %5s %-6s %7s %7s %6s %8s %8s %8s %8s\n' "${name%x*}" "$(size "${name#*x}")" "$dir" \
            $((r + 1)) "${FIRST[r]}" "$(gbit "$before")" "$(gbit "$after")" "$(ratio "$after" "$before")" \
            "$(bench_row "$name.before.$dir.cpu" $r)" "$(bench_row "$name.after.$dir.cpu" $r)" \
            "$(bench_row "$name.before.$dir.srv" $r)" "$(bench_row "$name.after.$dir.srv" $r)"
    done
done
