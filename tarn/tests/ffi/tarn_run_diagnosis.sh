#!/usr/bin/env bash
# tarn-run says why a core did not start, on standard error, and warns when a configuration makes a core
# that listens nowhere. Usage: tarn_run_diagnosis.sh <tarn-run>
set -uo pipefail
run=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail=0
# Bounds for one start of tarn-run: far above what even a sanitized build on a loaded machine takes (a
# second or two), only there so that a core that hangs fails the test rather than stalls it.
bound=120

# Each case: a conf path, a text its standard error must hold, and whether the file is encrypted.
check_refused() {
    local name=$1 path=$2 want=$3 encrypted=${4:-false}
    IS_ENCRYPT_CONF=$encrypted CONF_KEY_FILE="$dir/key.pem" timeout "$bound" "$run" "$path" >"$dir/out" 2>"$dir/err"
    local rc=$?
    if [ "$rc" -ne 1 ]; then
        echo "FAIL $name: exit status $rc, want 1"; fail=1
    fi
    if ! grep -qF -- "$want" "$dir/err"; then
        echo "FAIL $name: standard error lacks '$want':"; cat "$dir/err"; fail=1
    fi
}

mkdir "$dir/a-directory.conf"
printf '[General]\nloglevel = info\n' >"$dir/plain.conf"
check_refused "no key" "$dir/plain.conf" "read config key file" true
openssl genrsa -out "$dir/key.pem" 2048 2>/dev/null || { echo "openssl missing"; exit 77; }
check_refused "missing file" "$dir/missing.conf" "No such file or directory"
check_refused "unreadable file" "$dir/a-directory.conf" "Is a directory"
check_refused "wrong extension" "$dir/x.txt" "config files use extension .json or .conf"
check_refused "not encrypted" "$dir/plain.conf" 'tarn-run: start failed: Config("failed to decode' true

# A conf without any inbound: the core starts, says that nothing listens, and stops on SIGTERM.
printf '[General]\nloglevel = info\ndns-server = 127.0.0.1\n[Proxy]\nDirect = direct\n[Rule]\nFINAL, Direct\n' \
    >"$dir/idle.conf"
# Its standard output comes through a pipe, read line by line as it is written, so the test acts on the
# line it waits for at once; a drain keeps reading the rest. timeout passes SIGTERM on to tarn-run.
mkfifo "$dir/out.fifo"
IS_ENCRYPT_CONF=false timeout "$bound" "$run" "$dir/idle.conf" >"$dir/out.fifo" 2>"$dir/err" &
pid=$!
exec 3<"$dir/out.fifo"
started=false
# Once the start is under way tarn-run holds a signal until the core runs (before, it would kill it).
while IFS= read -r -t "$bound" -u 3 line; do
    printf '%s\n' "$line" >>"$dir/out"
    case $line in *"start with options"*) started=true; break ;; esac
done
cat <&3 >>"$dir/out" &
drain=$!
exec 3<&-
if [ "$started" = true ]; then
    kill -TERM "$pid"
else
    echo "FAIL no inbound: tarn-run never said it starts"; fail=1
fi
wait "$pid"
rc=$?
wait "$drain"
if [ "$rc" -ne 0 ]; then
    echo "FAIL no inbound: exit status $rc after SIGTERM"; cat "$dir/err"; fail=1
fi
if ! grep -q "WARN.*no inbound: nothing listens" "$dir/out" "$dir/err"; then
    echo "FAIL no inbound: no warning"; cat "$dir/out" "$dir/err"; fail=1
fi
exit $fail
