#!/bin/sh
# Builds the Debian package rawspool_VERSION_ARCH.deb from a built rawspool binary, with
# dpkg-deb alone (no source package, no network).
#   packaging/debian/build-deb.sh RAWSPOOL_BINARY VERSION OUTPUT_FOLDER
#
# The package holds the program (stripped, as Debian ships programs), the systemd unit, the
# settings file from packaging/packaged-config.sh linux as a conffile, the empty spool
# folder, the manual page, the changelog and the copyright file; its dependencies come from
# dpkg-shlibdeps. Every file is owned by root and dated from the last commit, so one program
# always gives the same package, byte for byte.
set -eu

if [ $# -ne 3 ]; then
    echo "usage: $0 RAWSPOOL_BINARY VERSION OUTPUT_FOLDER" >&2
    exit 2
fi
binary=$1
version=$2
mkdir -p "$3"
out=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)

# A new version needs its own entry in the changelog.
logged=$(dpkg-parsechangelog -l "$here/changelog" -S Version)
if [ "$logged" != "$version" ]; then
    echo "$0: packaging/debian/changelog ends at $logged, the project is at $version: add an entry" >&2
    exit 1
fi

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$repo" log -1 --format=%ct 2>/dev/null || dpkg-parsechangelog -l "$here/changelog" -S Timestamp)
fi
export SOURCE_DATE_EPOCH
arch=$(dpkg --print-architecture)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# dpkg-shlibdeps looks for the package's files where a source tree would have them.
root=$work/debian/rawspool
umask 022

install -D -m 0755 "$binary" "$root/usr/bin/rawspool"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$root/usr/bin/rawspool"
install -D -m 0644 "$here/rawspool.service" "$root/lib/systemd/system/rawspool.service"
install -d -m 0755 "$root/etc/rawspool"
"$repo/packaging/packaged-config.sh" linux >"$root/etc/rawspool/config.yaml"
chmod 0644 "$root/etc/rawspool/config.yaml"
# Owned by the service's user once postinst has made it.
install -d -m 0755 "$root/var/spool/rawspool"
install -d -m 0755 "$root/usr/share/doc/rawspool" "$root/usr/share/man/man1"
install -m 0644 "$here/copyright" "$root/usr/share/doc/rawspool/copyright"
gzip -9nc "$here/changelog" >"$root/usr/share/doc/rawspool/changelog.gz"
sed "s/@VERSION@/$version/" "$here/rawspool.1" | gzip -9nc >"$root/usr/share/man/man1/rawspool.1.gz"
chmod 0644 "$root/usr/share/doc/rawspool/changelog.gz" "$root/usr/share/man/man1/rawspool.1.gz"

# The libraries the program links against, as versioned package dependencies (dpkg-shlibdeps
# finds the package's root by its DEBIAN folder).
install -d -m 0755 "$root/DEBIAN"
printf 'Source: rawspool\n\nPackage: rawspool\nArchitecture: any\n' >"$work/debian/control"
depends=$(cd "$work" && dpkg-shlibdeps -O -edebian/rawspool/usr/bin/rawspool | sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "$0: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

for script in postinst prerm postrm; do
    install -m 0755 "$here/$script" "$root/DEBIAN/$script"
done
echo /etc/rawspool/config.yaml >"$root/DEBIAN/conffiles"
(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
    xargs -0 md5sum) >"$root/DEBIAN/md5sums"
size=$(du -sk --apparent-size --exclude=DEBIAN "$root" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@INSTALLED_SIZE@/$size/" \
    -e "s/@DEPENDS@/$depends/" "$here/control.in" >"$root/DEBIAN/control"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/conffiles" "$root/DEBIAN/md5sums"

find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
deb="$out/rawspool_${version}_${arch}.deb"
rm -f "$deb"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "Built $deb"
