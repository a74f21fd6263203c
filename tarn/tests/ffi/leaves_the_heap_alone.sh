#!/bin/sh
# leaves_the_heap_alone.sh LIBRARY: passes when the library imports no mallopt, so it changes none of
# the C library's heap settings of the host that loads it. The symbol list must be read for that: a
# tool that is missing, fails or lists nothing fails the check rather than passing it. NM names the tool
# (default: nm from PATH).
lib=$1
nm=${NM:-nm}
if ! syms=$("$nm" -D --undefined-only "$lib"); then
    echo "cannot list the symbols $lib imports with $nm" >&2
    exit 1
fi
if [ -z "$syms" ]; then
    echo "$nm listed no symbols that $lib imports" >&2
    exit 1
fi
if printf '%s\n' "$syms" | grep -w -e mallopt; then
    echo "$lib imports mallopt" >&2
    exit 1
fi
