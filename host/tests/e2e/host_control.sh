#!/usr/bin/env bash
# The host service as a front end drives it: the built program (over the stand-in core, which records
# every call in a journal file) runs inside a namespace of this test with a veth named "en1"; curl
# talks to its control interface. The route reset runs only in that namespace.
source "${TARN_SOURCE_DIR:-$(cd "$(dirname "$0")/../../.." && pwd)}/tarn/tests/e2e/lib.sh"
e2e_require_root

host_bin="$TARN_BUILD_DIR/host/tarn-host-fake"
[ -x "$host_bin" ] || e2e_fail "not built: $host_bin"
[ -s "$TARN_BUILD_DIR/host/cacert.pem" ] || e2e_fail "no cacert.pem beside the service"

e2e_netns H
e2e_netns P
e2e_veth "$H" en1 10.215.0.1/24 "$P" eth0 10.215.0.2/24

journal="$E2E_TMP/journal"
: >"$journal"
port=$(e2e_in "$H" python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
base="http://127.0.0.1:$port"

# The front end: a process of this test whose end the service must notice.
start_front_end() {
    sleep 600 &
    front=$!
    E2E_PIDS+=("$front")
}

# start_host NAME: the service in namespace H, output in $E2E_TMP/NAME.out and .err; pid in $host_pid.
start_host() {
    local name=$1
    ip netns exec "$H" env TARN_FAKE_LOG="$journal" "$host_bin" port "$port" main_pid "$front" \
        >"$E2E_TMP/$name.out" 2>"$E2E_TMP/$name.err" &
    host_pid=$!
    E2E_PIDS+=("$host_pid")
    e2e_wait_tcp "$H" 127.0.0.1 "$port"
}

# wait_exit PID SECONDS: waits for the process to end; its status is left in $exit_status.
wait_exit() {
    local pid=$1 secs=$2
    local end=$(($(date +%s%N) + secs * 1000000000))
    while kill -0 "$pid" 2>/dev/null; do
        [ "$(date +%s%N)" -lt "$end" ] || e2e_fail "process $pid still runs after ${secs}s"
        sleep 0.05
    done
    exit_status=0
    wait "$pid" || exit_status=$?
}

# call EXPECTED_STATUS EXPECTED_BODY PATH [curl args...]: one POST; checks status and exact body.
call() {
    local want_status=$1 want_body=$2 path=$3
    shift 3
    local status
    status=$(e2e_in "$H" curl -s -o "$E2E_TMP/body" -w '%{http_code}' -X POST "$@" "$base$path") || true
    local body
    body=$(cat "$E2E_TMP/body" 2>/dev/null || true)
    [ "$status" = "$want_status" ] || e2e_fail "POST $path $*: status $status, wanted $want_status ($body)"
    if [ -n "$want_body" ] && [ "$body" != "$want_body" ]; then
        e2e_fail "POST $path $*: body $body, wanted $want_body"
    fi
}

journal_has() { grep -qxF -- "$1" "$journal"; }
journal_count() { grep -cxF -- "$1" "$journal" || true; }

ok='{"msg":"ok","code":0}'
json=(-H 'Content-Type: application/json')

# --- The command line is checked before anything starts. ---
start_front_end
check_refused() {
    local want=$1
    shift
    local rc=0
    ip netns exec "$H" "$host_bin" "$@" >"$E2E_TMP/refused.out" 2>"$E2E_TMP/refused.err" || rc=$?
    [ "$rc" -eq 1 ] || e2e_fail "tarn-host $*: exit $rc, wanted 1"
    grep -qxF "$want" "$E2E_TMP/refused.err" || e2e_fail "tarn-host $*: said '$(cat "$E2E_TMP/refused.err")'"
}
check_refused "无效参数: main_pid" port "$port" main_pid abc
check_refused "无效参数: main_pid" port "$port" main_pid "$front;true"
check_refused "缺少参数: port" main_pid "$front"
check_refused "缺少参数: main_pid" port "$port"
check_refused "无效参数: port" port 0 main_pid "$front"
[ ! -s "$journal" ] || e2e_fail "a refused command line reached the core"

# --- A running service and its replies. ---
start_host first
grep -qF "| POST | /media/start     |" "$E2E_TMP/first.out" || e2e_fail "route list not printed"

# A second service on the same port cannot start.
rc=0
ip netns exec "$H" "$host_bin" port "$port" main_pid "$front" >/dev/null 2>"$E2E_TMP/busy.err" || rc=$?
[ "$rc" -eq 1 ] && grep -q "Address already in use" "$E2E_TMP/busy.err" || e2e_fail "port in use: exit $rc"

call 400 '{"error":true,"reason":"Bad Request"}' /media/start
call 412 '{"error":true,"reason":"Precondition Failed"}' /media/start "${json[@]}" --data '[1]'
call 422 '{"error":true,"reason":"Unprocessable Entity"}' /media/start "${json[@]}" --data '{}'
call 403 '{"error":true,"reason":"Forbidden"}' /media/start "${json[@]}" -H 'Origin: http://evil.example' \
    --data '{"data":"from a page"}'
call 403 '{"error":true,"reason":"Forbidden"}' /media/start "${json[@]}" -H "Host: rebound.example:$port" \
    --data '{"data":"from a page"}'
call 404 '{"error":true,"reason":"Not Found"}' /media/begin
status=$(e2e_in "$H" curl -s -o /dev/null -w '%{http_code}' "$base/media/start")
[ "$status" = 404 ] || e2e_fail "GET /media/start: $status"

# Bodies: one byte above 50 MiB is refused (curl announces the length and waits for 100-continue); exactly
# 50 MiB is read.
head -c $((50 * 1024 * 1024 + 1)) /dev/zero >"$E2E_TMP/big"
call 413 '{"error":true,"reason":"Payload Too Large"}' /media/start "${json[@]}" --data-binary "@$E2E_TMP/big"
python3 - "$E2E_TMP/limit" <<'EOF'
import sys
head = b'{"data":"at the limit"}'
open(sys.argv[1], "wb").write(head + b" " * (50 * 1024 * 1024 - len(head)))
EOF
rm -f "$E2E_TMP/big"
[ ! -s "$journal" ] || e2e_fail "a refused start reached the core: $(cat "$journal")"

# A default route into the host's TUN device (as a core leaves it) is removed by the start's route reset;
# every other route stays.
ip -n "$H" link add utun232 type veth peer name utpeer
ip -n "$H" link set utun232 up
ip -n "$H" link set utpeer up
ip -n "$H" addr add 10.216.0.1/24 dev utun232
ip -n "$H" route add default dev utun232
ip -n "$H" route add default via 10.215.0.2 dev en1 metric 500
ip -n "$H" route add 10.217.0.0/24 dev utun232
routes_before=$(ip -n "$H" route show | sort)

call 200 "$ok" /media/start "${json[@]}" --data-binary "@$E2E_TMP/limit"
e2e_wait_file "$journal" '^registered 2$'
journal_has 'run 2 "at the limit"' || e2e_fail "start text not passed on: $(cat "$journal")"
[ -z "$(ip -n "$H" route show default dev utun232)" ] || e2e_fail "default route into utun232 left by the start"
# (Output taken whole first: with pipefail, grep -q ending the pipe early would fail it.)
routes=$(ip -n "$H" route show)
grep -q '^10.217.0.0/24 dev utun232' <<<"$routes" || e2e_fail "the reset removed another route"
grep -q '^default via 10.215.0.2 dev en1' <<<"$routes" || e2e_fail "the reset removed another default"
grep -q '^收到启动$' "$E2E_TMP/first.out" && grep -q '^启动成功$' "$E2E_TMP/first.out" || e2e_fail "start texts"

# The environment the core reads.
exe_dir="$(cd "$TARN_BUILD_DIR/host" && pwd -P)"
journal_has "env TUN_AUTO=true DEFAULT_TUN_NAME=utun232 SSL_CERT_DIR=$exe_dir SSL_CERT_FILE=$exe_dir/cacert.pem" ||
    e2e_fail "environment: $(grep '^env' "$journal" | head -1)"

# A second start stops the running core first: never two cores with one id.
conf='[General]\nloglevel = info\n'
call 200 "$ok" /media/start "${json[@]}" --data "{\"data\":\"$conf\"}"
e2e_wait_file "$journal" "^run 2 \"\\[General\\]"
for _ in $(seq 100); do [ "$(journal_count 'registered 2')" -ge 2 ] && break; sleep 0.05; done
[ "$(journal_count 'registered 2')" -eq 2 ] || e2e_fail "second core did not start: $(cat "$journal")"
[ "$(journal_count 'ended 2 0')" -eq 1 ] || e2e_fail "first core not stopped before the second"
! grep -q '^refused' "$journal" || e2e_fail "a start was refused as a duplicate"

# The interface query answers en1's address; a front end may also say localhost or [::1].
call 200 '{"msg":"ok","code":0,"data":"10.215.0.1:0"}' /tools/interface
status=$(e2e_in "$H" curl -s -o /dev/null -w '%{http_code}' -X POST "http://localhost:$port/tools/interface")
[ "$status" = 200 ] || e2e_fail "Host localhost: $status"
if grep -q '::1' <<<"$(e2e_in "$H" ip -6 addr show dev lo)"; then
    status=$(e2e_in "$H" curl -s -g -o /dev/null -w '%{http_code}' -X POST "http://[::1]:$port/tools/interface")
    [ "$status" = 200 ] || e2e_fail "Host [::1]: $status"
fi

# The stop answers once the core has ended and the routes are reset.
ip -n "$H" route add default dev utun232
call 200 "$ok" /media/stop
[ "$(journal_count 'ended 2 0')" -eq 2 ] || e2e_fail "media/stop did not stop the core: $(cat "$journal")"
[ -z "$(ip -n "$H" route show default dev utun232)" ] || e2e_fail "default route into utun232 left by the stop"
routes_after=$(ip -n "$H" route show | sort)
[ "$routes_after" = "$(grep -v '^default dev utun232' <<<"$routes_before")" ] ||
    e2e_fail "routes changed beyond the TUN default: $routes_after"
call 200 "$ok" /game/stop
grep -q '启动失败:0' "$E2E_TMP/first.err" || e2e_fail "core end code not logged"

# --- The front end goes away: the service stops the core and ends with status 0 within 3 s. ---
call 200 "$ok" /media/start "${json[@]}" --data '{"data":"running when the front end ends"}'
for _ in $(seq 100); do [ "$(journal_count 'registered 2')" -ge 3 ] && break; sleep 0.05; done
[ "$(journal_count 'registered 2')" -eq 3 ] || e2e_fail "third core did not start"
kill "$front"
wait_exit "$host_pid" 3
[ "$exit_status" -eq 0 ] || e2e_fail "exit status $exit_status after the front end ended"
grep -qx '主进程结束' "$E2E_TMP/first.out" || e2e_fail "no end text: $(cat "$E2E_TMP/first.out")"
[ "$(journal_count 'ended 2 0')" -eq 3 ] || e2e_fail "core left running at the end: $(cat "$journal")"

# --- A stop signal ends the service the normal way. ---
start_front_end
start_host second
call 200 "$ok" /media/start "${json[@]}" --data '{"data":"x"}'
for _ in $(seq 100); do [ "$(journal_count 'registered 2')" -ge 4 ] && break; sleep 0.05; done
kill -TERM "$host_pid"
wait_exit "$host_pid" 10
[ "$exit_status" -eq 0 ] || e2e_fail "exit status $exit_status after SIGTERM"
grep -qx 'Hello, World!' "$E2E_TMP/second.out" || e2e_fail "no closing text after SIGTERM"
[ "$(journal_count 'ended 2 0')" -eq 4 ] || e2e_fail "core left running after SIGTERM"

# --- The way out waits for a core whose tear-down takes longer than a moment (the real core gives its
# tasks 5 s, then restores its routes). ---
start_front_end
start_host slow
call 200 "$ok" /media/start "${json[@]}" --data '{"data":"slowstop:4000: a core slow to end"}'
for _ in $(seq 100); do [ "$(journal_count 'registered 2')" -ge 5 ] && break; sleep 0.05; done
[ "$(journal_count 'registered 2')" -eq 5 ] || e2e_fail "slow core did not start"
kill -TERM "$host_pid"
wait_exit "$host_pid" 30
[ "$exit_status" -eq 0 ] || e2e_fail "exit status $exit_status after SIGTERM with a slow core"
[ "$(journal_count 'ended 2 0')" -eq 5 ] || e2e_fail "the service left before the slow core ended: $(tail -3 "$journal")"

# --- A route reset that hangs (its `ip` never returns) is cut at its limit: the start is refused with
# 406, nothing of the script is left running, and the service still answers. ---
start_front_end
cat >"$E2E_TMP/hung-ip" <<'EOF_IP'
#!/bin/sh
exec sleep 1000
EOF_IP
chmod +x "$E2E_TMP/hung-ip"
ip_bin=$(readlink -f "$(command -v ip)")
# The stand-in is bound over ip in a mount namespace of the service's own, which nothing else sees.
ip netns exec "$H" unshare -m --propagation private sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' sh     "$E2E_TMP/hung-ip" "$ip_bin" env TARN_FAKE_LOG="$journal" "$host_bin" port "$port" main_pid "$front"     >"$E2E_TMP/hung.out" 2>"$E2E_TMP/hung.err" &
host_pid=$!
E2E_PIDS+=("$host_pid")
e2e_wait_tcp "$H" 127.0.0.1 "$port"
runs_before=$(journal_count 'registered 2')
t0=$SECONDS
call 406 '{"error":true,"reason":"Not Acceptable"}' /media/start "${json[@]}" --data '{"data":"x"}' -m 60
[ $((SECONDS - t0)) -le 20 ] || e2e_fail "the refused start took $((SECONDS - t0)) s"
grep -q 'route reset failed: .*no end after 5000 ms, killed' "$E2E_TMP/hung.err" ||
    e2e_fail "no route reset failure logged: $(cat "$E2E_TMP/hung.err")"
[ "$(journal_count 'registered 2')" -eq "$runs_before" ] || e2e_fail "a core started after a failed reset"
hung_left() { ip netns pids "$H" | xargs -r ps -o args= -p 2>/dev/null | grep -q '^sleep 1000'; }
for _ in $(seq 40); do hung_left || break; sleep 0.05; done
! hung_left || e2e_fail "the hung command outlived the route reset"
call 200 '{"msg":"ok","code":0,"data":"10.215.0.1:0"}' /tools/interface
kill -TERM "$host_pid"
wait_exit "$host_pid" 60

# --- A front end that is already gone ends the service at once. ---
sleep 0 &
gone=$!
wait "$gone"
rc=0
timeout 10 ip netns exec "$H" "$host_bin" port "$port" main_pid "$gone" >"$E2E_TMP/gone.out" 2>&1 || rc=$?
[ "$rc" -eq 0 ] && grep -qx '主进程结束' "$E2E_TMP/gone.out" || e2e_fail "gone front end: exit $rc"

e2e_log "ok"
