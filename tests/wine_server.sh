#!/bin/sh
# The Wine of a build's tests, in its WINEPREFIX. "start WINE" sets the prefix
# up with WINE (wine or wine64), then starts a Wine server that stays up until
# "stop" (or a minute without a program, should a stopped run never say
# "stop"), and Windows' services in it. Kept up, they need not start again for
# each program the tests run (a start then takes some 0.2 s, not 1 s or more),
# and no program meets a server that is going away ("wine client error:104").
# What the server and the services hold open is a file, never the test's own
# output, which ctest reads until every process holding it has gone.
set -eu
case $1 in
start)
    # One that an earlier run left goes first: a second would not start.
    wineserver --kill 2>/dev/null || true
    wineserver --wait
    status=0
    {
        # The prefix is made by a first start of its own, with a server that
        # goes when it ends; then the one kept up starts the services.
        "$2" wineboot --init && wineserver --wait &&
            wineserver --persistent=60 && "$2" wineboot
    } </dev/null >"$WINEPREFIX.log" 2>&1 || status=$?
    cat "$WINEPREFIX.log"
    exit "$status"
    ;;
stop)
    # None to stop, where the start failed: that failure is the one to see.
    wineserver --kill 2>/dev/null || true
    wineserver --wait
    ;;
*)
    echo "usage: $0 start WINE | stop" >&2
    exit 2
    ;;
esac
