#!/bin/sh
# Runs one black-box test command against rawspool.exe under Wine, in a Wine prefix made
# fresh for this run and removed afterwards. The command's exit status is passed through.
#
#   run_under_wine.sh /usr/bin/python3 -m unittest -v test_windows
#
# COM7 to COM12 are registered as Wine serial ports whose devices are symbolic links in the
# folder named by RAWSPOOL_WINE_PORTS; a test points COM7 at a pty of its own by (re)making
# the link RAWSPOOL_WINE_PORTS/COM7. Wine follows the link at every open, so a test can
# re-point or remove it while the service runs. WINEPREFIX is exported for the test, so a
# shared printer \\PC\SHARE is the file WINEPREFIX/dosdevices/unc/PC/SHARE.
#
# Every wine call has a time-out, and every wine process of the prefix is ended at exit.
set -u

first_port=7
last_port=12
wine_timeout=${RAWSPOOL_WINE_CALL_TIMEOUT:-120}
# Below CTest's own time-out for the Wine tests, so that this script still gets to clean up.
command_timeout=${RAWSPOOL_WINE_COMMAND_TIMEOUT:-840}

need=""
for pkg in wine wine64; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed" || need="$need $pkg"
done
if [ -n "$need" ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update >&2
    # shellcheck disable=SC2086
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $need >&2
fi

top=$(mktemp -d "${TMPDIR:-/tmp}/rawspool-wine.XXXXXX") || exit 1
log=$top/setup.log
WINEPREFIX=$top/prefix
RAWSPOOL_WINE_PORTS=$top/ports
WINEDEBUG=-all
WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
export WINEPREFIX RAWSPOOL_WINE_PORTS WINEDEBUG WINEDLLOVERRIDES
mkdir -p "$RAWSPOOL_WINE_PORTS"

end_wine() {
    # -k ends every process of this prefix (the service, and Wine's own services); the
    # server then writes the registry and exits, which -w waits for. Its report of the
    # objects it still held goes to the log, not to the test's output.
    timeout 60 wineserver -k >>"$log" 2>&1
    timeout 60 wineserver -w >>"$log" 2>&1
}

cleanup() {
    end_wine
    rm -rf "$top"
}
# A signal ends the command first (the shell would otherwise wait for it before running a
# trap), then the exit trap ends Wine and removes the prefix.
child=""
on_signal() {
    [ -n "$child" ] && kill -TERM "$child" 2>/dev/null && wait "$child"
    exit "$1"
}
trap cleanup EXIT
trap 'on_signal 130' INT
trap 'on_signal 143' TERM

fail_setup() {
    echo "run_under_wine.sh: $1" >&2
    cat "$log" >&2
    exit 1
}

step() {
    timeout "$wine_timeout" "$@" >>"$log" 2>&1 || { echo "failed: $*" >>"$log"; return 1; }
}

set_up_prefix() {
    step wine wineboot --init || return 1

    n=$first_port
    while [ "$n" -le "$last_port" ]; do
        step wine reg add 'HKLM\Software\Wine\Ports' /v "COM$n" /t REG_SZ /d "$RAWSPOOL_WINE_PORTS/COM$n" /f || return 1
        n=$((n + 1))
    done

    # Wine's mount manager reads the Ports key when it starts: end this server (which also
    # writes the registry to the prefix), then start Wine's services again under a server
    # that stays up between the test's runs of rawspool.exe (80 ms a start instead of
    # 300 ms). Its linger is bounded, so a run killed from outside does not leave it behind
    # for long.
    end_wine
    step wineserver -p60 || return 1
    step wine wineboot || return 1

    # The ports must be where the tests expect them: a dosdevices link for each and an entry
    # in the list of serial ports that programs read (HKLM\HARDWARE\DEVICEMAP\SERIALCOMM).
    step wine reg query 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' || return 1
    n=$first_port
    while [ "$n" -le "$last_port" ]; do
        [ -L "$WINEPREFIX/dosdevices/com$n" ] || { echo "Wine made no device for COM$n" >>"$log"; return 1; }
        grep -q "REG_SZ[[:space:]]*COM$n[[:space:]]*\$" "$log" || { echo "COM$n is not in SERIALCOMM" >>"$log"; return 1; }
        n=$((n + 1))
    done
}

# Now and then a fresh prefix fails to boot ("could not load kernel32.dll"); one more try
# with another fresh prefix is not a test of rawspool, so it is allowed once.
if ! set_up_prefix; then
    echo "run_under_wine.sh: setting up the Wine prefix failed; trying once more:" >&2
    cat "$log" >&2
    end_wine
    rm -rf "$WINEPREFIX"
    : >"$log"
    set_up_prefix || fail_setup "setting up the Wine prefix failed twice"
fi

timeout "$command_timeout" "$@" </dev/null &
child=$!
wait "$child"
status=$?
child=""
exit "$status"
