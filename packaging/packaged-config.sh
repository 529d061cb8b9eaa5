#!/bin/sh
# Prints the config.yaml that a package installs: example/config.yaml with a heading for the
# platform, the spool folder turned on where the package keeps it and a serial port named as
# that platform names them. Fails when the example no longer has the lines changed here, so
# the packages never ship a settings file that silently lost its edits.
#   packaging/packaged-config.sh linux      for /etc/rawspool/config.yaml (LF line ends)
#   packaging/packaged-config.sh windows    for %ProgramData%\rawspool\config.yaml (CR LF)
set -eu

repo=$(cd "$(dirname "$0")/.." && pwd)
example=$repo/example/config.yaml

for line in 'serial_port: ttyUSB0' 'spool_folder: spool' '#     serial_port: ttyUSB0'; do
    grep -qx "$line" "$example" || {
        echo "$0: example/config.yaml has no line '$line'; update this script" >&2
        exit 1
    }
done

case "${1:-}" in
  linux)
    cat <<'HEAD'
# Installed by the rawspool package as /etc/rawspool/config.yaml (a configuration file that
# upgrades keep). The service reads it once, when it starts: after a change, run
#   systemctl restart rawspool
# Its console lines go to the journal: journalctl -u rawspool
#
# The service runs as the user rawspool, a member of the groups dialout (serial ports:
# /dev/ttyS*, /dev/ttyUSB*, /dev/ttyACM*) and lp. It can write to /var/spool/rawspool only.

HEAD
    sed -e 's|^spool_folder: spool$|spool_folder: /var/spool/rawspool|' "$example"
    ;;
  windows)
    {
        cat <<'HEAD'
# Installed by rawspool's setup in %ProgramData%\rawspool, the service's folder; setup never
# replaces it once it is there. The service reads it once, when it starts: after a change, run
#   net stop rawspool
#   net start rawspool
# Its console lines go to rawspool.log beside this file.

HEAD
        # The commented examples too name ports and folders as Windows does.
        sed -e 's|^serial_port: ttyUSB0$|serial_port: COM3|' \
            -e 's|^#     serial_port: ttyUSB0$|#     serial_port: COM3|' \
            -e 's|(spool/till, spool/kitchen)|(spool\\till, spool\\kitchen)|' "$example"
    } | sed 's/$/\r/'
    ;;
  *)
    echo "usage: $0 linux|windows" >&2
    exit 2
    ;;
esac
