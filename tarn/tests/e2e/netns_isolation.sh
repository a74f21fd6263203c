#!/usr/bin/env bash
# The end-to-end sandbox itself: a namespace made by the helpers has no way out, so a connection to
# an outside address fails at once, while loopback and the test's own veth work.
source "$(dirname "$0")/lib.sh"
e2e_require_root

e2e_netns A
e2e_netns B
e2e_veth "$A" eth0 10.203.0.1/24 "$B" eth0 10.203.0.2/24

# No default route: an outside address is unreachable without waiting for a time-out.
start=$SECONDS
if e2e_in "$A" curl -s -m 5 -o /dev/null http://192.0.2.1/ 2>"$E2E_TMP/err"; then
    e2e_fail "a connection left the namespace"
fi
[ $((SECONDS - start)) -lt 3 ] || e2e_fail "unreachable address did not fail at once"
route=$(e2e_in "$A" ip route get 192.0.2.1 2>&1 || true)
grep -q "unreachable" <<<"$route" || e2e_fail "namespace has a route out: $route"

# Loopback and the veth between the two namespaces carry traffic.
e2e_bg "$B" socat -u TCP-LISTEN:18080,bind=10.203.0.2,reuseaddr,fork SYSTEM:"cat >> $E2E_TMP/got"
e2e_wait_tcp "$A" 10.203.0.2 18080
echo hello | e2e_in "$A" socat -u - TCP:10.203.0.2:18080
for _ in $(seq 50); do [ -s "$E2E_TMP/got" ] && break; sleep 0.1; done
[ "$(cat "$E2E_TMP/got")" = "hello" ] || e2e_fail "veth did not carry the bytes"

# The namespace's own hosts file answers names; the machine's resolver is never asked.
e2e_netns C "10.203.0.2 peer.test"
e2e_in "$C" getent hosts peer.test | grep -q 10.203.0.2 || e2e_fail "hosts file not used"
e2e_log "ok"
