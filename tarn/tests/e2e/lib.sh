# Helpers for end-to-end tests. Source it from a bash script run by ctest (label e2e).
#
# Every test runs the core and its peers inside network namespaces it creates: only `lo` and the
# test's own veth pairs, no default route, so a packet meant for an outside address fails at once with
# "network unreachable". Every namespace, temporary directory and background process the test made is
# removed on exit, also on failure.
set -euo pipefail

E2E_ID="${E2E_ID:-$$-$RANDOM}"
E2E_NAMESPACES=()
E2E_PIDS=()
E2E_TMP="$(mktemp -d "${TMPDIR:-/tmp}/tarn-e2e-XXXXXX")"
: "${TARN_BUILD_DIR:=$(pwd)}"
: "${TARN_SOURCE_DIR:=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)}"
# A command prefix that keeps the caller's proxy variables away from curl (NO_PROXY could send
# 127.0.0.1 around the proxy under test, http_proxy elsewhere).
E2E_NO_PROXY_ENV=(env -u http_proxy -u https_proxy -u all_proxy -u no_proxy -u HTTP_PROXY -u HTTPS_PROXY -u ALL_PROXY
    -u NO_PROXY)

e2e_log() { printf '[e2e %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
e2e_fail() { e2e_log "FAIL: $*"; exit 1; }

e2e_cleanup() {
    local rc=$?
    set +e
    for pid in "${E2E_PIDS[@]}"; do
        kill "$pid" 2>/dev/null
    done
    for pid in "${E2E_PIDS[@]}"; do
        wait "$pid" 2>/dev/null
    done
    for ns in "${E2E_NAMESPACES[@]}"; do
        # Processes still inside the namespace would keep it alive.
        for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
        ip netns delete "$ns" 2>/dev/null
        rm -rf "/etc/netns/$ns"
    done
    rm -rf "$E2E_TMP"
    exit $rc
}
trap e2e_cleanup EXIT
trap 'exit 130' INT TERM

# e2e_skip REASON: the test cannot run on this machine. It exits 77, which ctest reports as skipped
# (never as passed). Where every peer must be present (CI sets TARN_NO_SKIP=1), it fails instead, so a
# missing install step cannot hide behind a skip.
e2e_skip() {
    [ "${TARN_NO_SKIP:-}" = 1 ] && e2e_fail "cannot run here: $*"
    e2e_log "SKIP: $*"
    exit 77
}

e2e_require_root() {
    [ "$(id -u)" -eq 0 ] || e2e_skip "needs root"
}

# e2e_require_programs NAME...: skips unless every program is on PATH or in /usr/sbin.
e2e_require_programs() {
    local p
    for p in "$@"; do
        command -v "$p" >/dev/null || [ -x "/usr/sbin/$p" ] || e2e_skip "missing $p"
    done
}

# e2e_netns NAME_VAR [hosts-file-lines...]: creates a namespace with `lo` up and no routes, named
# uniquely for this run; the name is stored in NAME_VAR. Lines given after it form the namespace's
# /etc/hosts (seen by programs run with `ip netns exec`), so tests never ask the machine's resolver.
e2e_netns() {
    local var=$1; shift
    local ns="tarn-${var,,}-$E2E_ID"
    ns=${ns:0:60}
    ip netns add "$ns"
    E2E_NAMESPACES+=("$ns")
    ip -n "$ns" link set lo up
    mkdir -p "/etc/netns/$ns"
    { echo "127.0.0.1 localhost"; echo "::1 localhost"; for l in "$@"; do echo "$l"; done; } > "/etc/netns/$ns/hosts"
    printf 'nameserver 127.0.0.1\n' > "/etc/netns/$ns/resolv.conf"
    printf -v "$var" '%s' "$ns"
}

# e2e_veth NS1 IF1 ADDR1/PFX NS2 IF2 ADDR2/PFX: a veth pair joining two namespaces.
e2e_veth() {
    local ns1=$1 if1=$2 a1=$3 ns2=$4 if2=$5 a2=$6
    # Temporary names in the root namespace: unique per test process, so tests started together never
    # collide (names are at most 15 bytes).
    local tag
    printf -v tag '%x%04x' $$ $RANDOM
    local tmp1="v${tag}a" tmp2="v${tag}b"
    ip link add "$tmp1" type veth peer name "$tmp2"
    ip link set "$tmp1" netns "$ns1"
    ip link set "$tmp2" netns "$ns2"
    ip -n "$ns1" link set "$tmp1" name "$if1"
    ip -n "$ns2" link set "$tmp2" name "$if2"
    ip -n "$ns1" addr add "$a1" dev "$if1"
    ip -n "$ns2" addr add "$a2" dev "$if2"
    ip -n "$ns1" link set "$if1" up
    ip -n "$ns2" link set "$if2" up
}

# e2e_tun_road C_VAR S_VAR SERVER_IP: the TUN road's namespaces. A "client" namespace (its name stored in
# C_VAR) whose default route goes over a veth pair (10.202.0.2 - 10.202.0.1) to a "server" namespace
# (S_VAR) that holds SERVER_IP on its loopback; a core started in the client namespace with
# "tun = auto" moves that route into its device (e2e_tun_core).
e2e_tun_road() {
    e2e_netns "$1"
    e2e_netns "$2"
    local c=${!1} s=${!2}
    e2e_veth "$c" eth0 10.202.0.2/24 "$s" eth0 10.202.0.1/24
    ip -n "$c" route add default via 10.202.0.1 dev eth0 proto static metric 100
    ip -n "$s" addr add "$3/32" dev lo
}

# e2e_tun_core NS LOG [VAR=VALUE...] -- [TARN_RUN_ARGS...]: starts tarn-run in the client namespace of
# e2e_tun_road with a configuration of its TUN inbound ("tun = auto", everything to Direct, log at
# trace) and the environment given, its output in LOG, and waits until its device (utun233) holds the
# default route. The core's pid is ${E2E_PIDS[-1]} afterwards.
e2e_tun_core() {
    local ns=$1 log=$2 envs=()
    shift 2
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        envs+=("$1")
        shift
    done
    [ $# -gt 0 ] && shift
    local conf="$E2E_TMP/tun-$ns.conf"
    printf '%s\n' "[General]" "loglevel = trace" "dns-server = 10.202.0.1" "tun = auto" "[Proxy]" \
        "Direct = direct" "[Rule]" "FINAL, Direct" >"$conf"
    e2e_bg "$ns" env IS_ENCRYPT_CONF=false "${envs[@]}" "$TARN_BUILD_DIR/tarn/ffi/tarn-run" "$@" "$conf" >"$log" 2>&1
    e2e_wait_file "$log" "start tun inbound" 20
    local end=$((SECONDS + 20))
    until ip -n "$ns" -4 route show default | grep -q "dev utun233"; do
        [ $SECONDS -lt $end ] || e2e_fail "the default route did not move into utun233"
        sleep 0.1
    done
}

# e2e_socks_direct_conf FILE PORT: a configuration of a SOCKS5 inbound on 127.0.0.1:PORT that sends
# everything to Direct, log at trace.
e2e_socks_direct_conf() {
    printf '%s\n' "[General]" "loglevel = trace" "dns-server = 127.0.0.1" "socks-interface = 127.0.0.1" \
        "socks-port = $2" "[Proxy]" "Direct = direct" "[Rule]" "FINAL, Direct" >"$1"
}

# e2e_link_line LOG STATUS OUTBOUND DESTINATION [SECONDS]: waits (10 s by default) until LOG holds the
# link line of a TCP link to DESTINATION through OUTBOUND with STATUS (OK or Err).
e2e_link_line() { e2e_wait_file "$1" "^.*\] \[$2\] \[tcp\] \[[^]]*\] \[$3\] .* $4\$" "${5:-10}"; }

# e2e_in NS cmd...: runs a command inside a namespace.
e2e_in() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

# e2e_bg NS cmd...: starts a command in the background inside a namespace; killed at exit.
e2e_bg() {
    local ns=$1; shift
    ip netns exec "$ns" "$@" &
    E2E_PIDS+=($!)
}

# e2e_wait_tcp NS HOST PORT [seconds]: waits until a TCP port accepts connections (30 s by default: a
# loaded machine running the suite in parallel can take many seconds to start a peer).
e2e_wait_tcp() {
    local ns=$1 host=$2 port=$3 secs=${4:-30}
    local end=$((SECONDS + secs))
    while [ $SECONDS -lt $end ]; do
        if ip netns exec "$ns" bash -c "exec 3<>/dev/tcp/$host/$port" 2>/dev/null; then return 0; fi
        sleep 0.1
    done
    e2e_fail "nothing listens on $host:$port in $ns"
}

# e2e_wait_file FILE PATTERN [seconds]: waits until a file holds a line matching the pattern.
e2e_wait_file() {
    local file=$1 pattern=$2 secs=${3:-30}
    local end=$((SECONDS + secs))
    while [ $SECONDS -lt $end ]; do
        if grep -q -E "$pattern" "$file" 2>/dev/null; then return 0; fi
        sleep 0.1
    done
    e2e_fail "no line matching '$pattern' in $file"
}

# e2e_stop_core PID LOG: sends SIGTERM to a tarn-run process and checks that it ends within 10 s with
# status 0 and logs "removed runtime 1" (its log must be at trace level).
e2e_stop_core() {
    local pid=$1 log=$2
    kill -TERM "$pid"
    local end=$((SECONDS + 10))
    while kill -0 "$pid" 2>/dev/null; do
        [ $SECONDS -lt $end ] || e2e_fail "tarn-run still runs 10 s after SIGTERM"
        sleep 0.1
    done
    local rc=0
    wait "$pid" || rc=$?
    [ $rc -eq 0 ] || { tail -20 "$log" >&2; e2e_fail "tarn-run exited with status $rc after SIGTERM"; }
    grep -q "removed runtime 1" "$log" || e2e_fail "no \"removed runtime\" line in the log"
}

# e2e_wait_udp NS PORT: waits until something listens on the UDP port in the namespace.
e2e_wait_udp() {
    local ns=$1 port=$2
    local end=$((SECONDS + 20))
    until ip netns exec "$ns" ss -Hlun "sport = :$port" | grep -q .; do
        [ $SECONDS -lt $end ] || e2e_fail "nothing listens on udp port $port in $ns"
        sleep 0.1
    done
}

# e2e_socks_udp_peer NS ADDRESS CLIENT LOG PORT...: a SOCKS5 server with UDP and a DNS server behind
# it, in NS: danted listening on ADDRESS at each PORT (one process, no authentication, CONNECT and UDP
# ASSOCIATE for the client address CLIENT towards the namespace's loopback; it logs every client
# connection and every association it grants to LOG), and dnsmasq on 127.0.0.1:53 answering
# example.test with 10.1.2.3. Returns once both listen.
e2e_socks_udp_peer() {
    local ns=$1 addr=$2 client=$3 log=$4
    shift 4
    local danted port
    e2e_require_programs danted dnsmasq
    danted=$(command -v danted || echo /usr/sbin/danted)
    local conf="$E2E_TMP/danted-$ns.conf"
    {
        echo "logoutput: stderr"
        for port in "$@"; do echo "internal: $addr port = $port"; done
        cat <<EOF
external: 127.0.0.1
socksmethod: none
clientmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: $client/32 to: 0.0.0.0/0
    log: connect }
socks pass { from: $client/32 to: 127.0.0.0/8 command: connect udpassociate
    log: connect }
socks pass { from: 127.0.0.0/8 to: $client/32 command: udpreply }
EOF
    } > "$conf"
    e2e_bg "$ns" "$danted" -f "$conf" -p "$E2E_TMP/danted-$ns.pid" -N 1 > "$log" 2>&1
    e2e_dnsmasq "$ns" --address=/example.test/10.1.2.3
    for port in "$@"; do e2e_wait_tcp "$ns" "$addr" "$port" 20; done
    e2e_wait_udp "$ns" 53
}

# e2e_dnsmasq NS OPTION...: dnsmasq on 127.0.0.1:53 in NS, answering only from the options given (for
# example --address=/example.test/10.1.2.3): no upstream server, no hosts file. Returns at once; wait
# with e2e_wait_udp NS 53.
e2e_dnsmasq() {
    local ns=$1
    shift
    e2e_require_programs dnsmasq
    local dnsmasq
    dnsmasq=$(command -v dnsmasq || echo /usr/sbin/dnsmasq)
    e2e_bg "$ns" "$dnsmasq" --no-daemon --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces \
        --listen-address=127.0.0.1 --port=53 --pid-file="$E2E_TMP/dnsmasq-$ns.pid" "$@"
}

# e2e_test_pki DIR: test certificates made with openssl in DIR (P-256 keys): ca.pem (a test CA),
# server.pem / server.key (issued by it for "localhost" and 127.0.0.1) and chain.pem (server.pem then
# ca.pem, what a server sends).
e2e_test_pki() {
    local d=$1
    e2e_require_programs openssl
    mkdir -p "$d"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 -subj "/CN=tarn e2e ca" \
        -keyout "$d/ca.key" -out "$d/ca.pem" -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=tarn e2e server" \
        -keyout "$d/server.key" -out "$d/server.csr" 2>/dev/null
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
        > "$d/server.ext"
    openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -days 3650 \
        -extfile "$d/server.ext" -out "$d/server.pem" 2>/dev/null
    cat "$d/server.pem" "$d/ca.pem" > "$d/chain.pem"
}
