#!/usr/bin/env bash
# The relay roads of two builds side by side, measured in one run inside network namespaces this script
# creates (root needed): an older build (--base DIR, its tarn-run) as "before" and this build as "after".
# Each road runs in a core of its own per build, from a client namespace to bench_relay_speed's back end
# ("serve") in a server namespace behind a veth pair:
#   direct  SOCKS5 inbound -> Direct, straight to the back end;
#   ss      SOCKS5 inbound -> Shadowsocks (aes-256-gcm) to ss-server;
#   vmess   SOCKS5 inbound -> VMess (aes-128-gcm) to a v2ray VMess server;
#   tun     TUN inbound -> Shadowsocks to the same ss-server (the TUN road of bench/tun/tun.sh).
# Every round measures each road with one bench_relay_speed stream up and one down, SECONDS each after
# one second to get up to speed, with both builds back to back. The build that goes first alternates
# from round to round (on a shared machine the first of the two is often the slower by some 8 %), so
# each goes first in half of the rounds: the number of rounds is even. Printed: per road and direction
# the median rate of each build, after / before of the medians and the median of the rounds' own
# after / before, and the core's CPU seconds per GB; then every round's figures.
#
#   bench/relay_roads/relay_roads.sh --base DIR [--rounds R] [--seconds S]
#
# Defaults: 6 rounds of 5 s, about 11 minutes. DIR holds the older build's tarn-run; the current build
# is TARN_BUILD_DIR (default: build/ of this checkout). --base naming a copy of the current build makes
# an A/A run: its ratios show how far two measurements of the same thing differ on this machine.
set -euo pipefail

ROUNDS=6
SECONDS_EACH=5
BASE=
source "$(dirname "$0")/../lib.sh"
bench_options "base=BASE rounds=ROUNDS seconds=SECONDS_EACH" "$@"
bench_ab_base
bench_need "$RUN" "$BASE/tarn-run" "$CRR" ss-server v2ray
[ -c /dev/net/tun ] || e2e_fail "no /dev/net/tun"

BUILDS=(before after)
declare -A RUN_OF=([before]=$BASE/tarn-run [after]=$RUN)
ROADS=(direct ss vmess tun)
PASSWORD=bench-password
UUID=6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b
SS_LINE="SS = ss, 10.202.0.2, 8388, encrypt-method=aes-256-gcm, password=$PASSWORD"
VMESS_LINE="VM = vmess, 10.202.0.2, 10086, username=$UUID, encrypt-method=aes-128-gcm"
RES="$E2E_TMP/results"
mkdir -p "$RES"

# The server namespace S holds ss-server, the VMess server and the back end, on its veth address; the
# TUN road of each build reaches the back end at an address of S's loopback (10.203.0.1 for the first
# build, 10.205.0.1 for the second) that the client namespace C routes into that build's device.
e2e_netns C
e2e_netns S
e2e_veth "$C" eth0 10.202.0.1/24 "$S" eth0 10.202.0.2/24
ip -n "$S" addr add 10.203.0.1/32 dev lo
ip -n "$S" addr add 10.205.0.1/32 dev lo
e2e_bg "$S" ss-server -s 10.202.0.2 -p 8388 -k "$PASSWORD" -m aes-256-gcm -n 65535 >/dev/null 2>&1
bench_vmess_server "$S" 10.202.0.2 10086 "$UUID"
e2e_bg "$S" "$CRR" serve --listen 0.0.0.0:5201 >/dev/null
for port in 8388 10086 5201; do e2e_wait_tcp "$S" 10.202.0.2 "$port"; done

# PID, TARGET and SOCKS of ROAD.BUILD: the core, the back end's address, the SOCKS5 port (none: the TUN road).
declare -A PID TARGET SOCKS
for k in 0 1; do
    b=${BUILDS[k]}
    bench_core "$C" "direct-$b" "${RUN_OF[$b]}" $((1100 + k)) "Direct = direct"
    PID[direct.$b]=$CORE_PID SOCKS[direct.$b]=$((1100 + k))
    bench_core "$C" "ss-$b" "${RUN_OF[$b]}" $((1110 + k)) "$SS_LINE"
    PID[ss.$b]=$CORE_PID SOCKS[ss.$b]=$((1110 + k))
    bench_core "$C" "vmess-$b" "${RUN_OF[$b]}" $((1120 + k)) "$VMESS_LINE"
    PID[vmess.$b]=$CORE_PID SOCKS[vmess.$b]=$((1120 + k))
    for road in direct ss vmess; do
        TARGET[$road.$b]=10.202.0.2:5201
        e2e_wait_tcp "$C" 127.0.0.1 "${SOCKS[$road.$b]}"
    done
    bench_tun_core "$C" "${RUN_OF[$b]}" utun$((20 + k)) 10.$((204 + 2 * k)).0.1 $((1130 + k)) \
        10.$((203 + 2 * k)).0.0/24 "$SS_LINE"
    PID[tun.$b]=$CORE_PID TARGET[tun.$b]=10.$((203 + 2 * k)).0.1:5201
done

# measure ROAD BUILD DIR: one stream; appends its bytes/s to RES/ROAD.BUILD.DIR and the core's CPU
# seconds per GB to RES/ROAD.BUILD.DIR.cpu.
measure() {
    local key=$1.$2 dir=$3 args=() t0 t1 fig
    [ -n "${SOCKS[$key]:-}" ] && args=(--socks "${SOCKS[$key]}")
    t0=$(cpu_ticks "${PID[$key]}")
    fig=$(e2e_in "$C" "$CRR" throughput --dir "$dir" --seconds "$SECONDS_EACH" --to "${TARGET[$key]}" "${args[@]}" |
        awk '{print $2}')
    t1=$(cpu_ticks "${PID[$key]}")
    awk -v f="$fig" 'BEGIN { exit !(f > 0) }' || e2e_fail "$1 $dir $2: the stream moved nothing"
    echo "$fig" >>"$RES/$key.$dir"
    cpu_per_gb $((t1 - t0)) "$fig" "$SECONDS_EACH" >>"$RES/$key.$dir.cpu"
    e2e_log "  $1 $dir $2: $(gbit "$fig") Gbit/s"
}

bench_ab_rounds measure "${ROADS[@]}"

echo
echo "relay roads: before ($BASE/tarn-run) and after ($RUN)"
echo "medians of $ROUNDS rounds, one stream each way, $SECONDS_EACH s each; each build went first in $((ROUNDS / 2)) of them"
echo "(Gbit/s; after/before: of the medians, and the median of the rounds' own; the core's CPU s/GB)"
printf '%-7s %-5s %8s %8s %7s %7s %9s %9s %7s\n' road dir before after ratio rounds "CPU bef." "CPU aft." ratio
for road in "${ROADS[@]}"; do
    for dir in up down; do
        before=$(bench_fig "$road.before.$dir") after=$(bench_fig "$road.after.$dir")
        cb=$(bench_fig "$road.before.$dir.cpu") ca=$(bench_fig "$road.after.$dir.cpu")
        printf '%-7s %-5s %8s %8s %7s %7s %9.3f %9.3f %7s\n' "$road" "$dir" "$(gbit "$before")" "$(gbit "$after")" \
            "$(ratio "$after" "$before")" "$(printf '%.2f' "$(bench_paired "$road" "$dir")")" "$cb" "$ca" "$(ratio "$ca" "$cb")"
    done
done
echo
echo "round by round: Gbit/s and CPU s/GB of each build, after / before of the round"
printf '%-7s %-5s %5s %-7s %8s %8s %7s %9s %9s\n' road dir round first before after ratio "CPU bef." "CPU aft."
for road in "${ROADS[@]}"; do
    for dir in up down; do
        for ((r = 0; r < ROUNDS; r++)); do
            before=$(bench_row "$road.before.$dir" $r) after=$(bench_row "$road.after.$dir" $r)
            printf '%-7s %-5s %5s %-7s %8s %8s %7s %9s %9s\n' "$road" "$dir" $((r + 1)) "${FIRST[r]}" \
                "$(gbit "$before")" "$(gbit "$after")" "$(ratio "$after" "$before")" \
                "$(bench_row "$road.before.$dir.cpu" $r)" "$(bench_row "$road.after.$dir.cpu" $r)"
        done
    done
done
