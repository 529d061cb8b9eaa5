#!/usr/bin/env bash
# Installs the Debian packages that rawspool needs, only those that are missing.
#   scripts/install-deps.sh native    build and run the service
#   scripts/install-deps.sh windows   cross-build rawspool.exe
#   scripts/install-deps.sh test      the test suite (native, and Windows under Wine)
#   scripts/install-deps.sh fuzz      clang and libFuzzer for scripts/fuzz.sh
#   scripts/install-deps.sh bench     the peer tools and gnuplot for bench/run
#   scripts/install-deps.sh packages  the .deb and the Windows installer (scripts/build-packages.sh)
set -euo pipefail

# libssl-dev: cloud printing's TLS; libstb-dev: its PNG decoder (header-only, also for Windows).
native=(cmake ninja-build g++ libboost1.81-dev libyaml-dev libcups2-dev libssl-dev libstb-dev python3 socat)
windows=(cmake ninja-build libboost1.81-dev libstb-dev dpkg-dev mingw-w64 g++-mingw-w64-x86-64)
# cups brings cupsd and its socket backend, cups-client lp, lpadmin and lpstat: the private
# scheduler of the black-box suite (tests/e2e/cups.py) and its print client.
# strace, util-linux (unshare, nsenter, prlimit) and e2fsprogs: the spool folder's tests trace its
# flushes, give it a file system of its own and a descriptor limit.
# nftables: the network printer's tests drop the packets to a printer's port.
# chromium: the browser tests (headless), driven by playwright-core from npm (tests/browser,
# installed below), with the machine's Node.js and npm, or Debian's where it has none.
# prometheus brings promtool, which checks GET /metrics (its server is not started).
test=("${native[@]}" "${windows[@]}" libgtest-dev googletest wine64 wine cups cups-client nsis lintian systemd adduser
  strace util-linux e2fsprogs nftables chromium prometheus)
command -v npm >/dev/null 2>&1 || test+=(npm)
fuzz=(cmake ninja-build libboost1.81-dev libyaml-dev libcups2-dev libssl-dev libstb-dev clang libclang-rt-14-dev)
# cups and cups-client: the private cupsd of scenario 9 and lp, its peer.
bench=(cmake ninja-build g++ libboost1.81-dev libyaml-dev libcups2-dev libssl-dev libstb-dev socat p910nd ser2net gnuplot-nox strace cups cups-client)
# dpkg-dev builds the .deb, lintian checks it, systemd brings systemd-analyze, nsis makensis;
# adduser is what the package's postinst runs, installed before its tests install it.
packages=(cmake ninja-build g++ libboost1.81-dev libyaml-dev libcups2-dev libssl-dev libstb-dev "${windows[@]}" nsis lintian systemd adduser)

case "${1:-native}" in
  native) packages=("${native[@]}") ;;
  windows) packages=("${windows[@]}") ;;
  test) packages=("${test[@]}") ;;
  fuzz) packages=("${fuzz[@]}") ;;
  bench) packages=("${bench[@]}") ;;
  packages) packages=("${packages[@]}") ;;
  *) echo "usage: $0 native|windows|test|fuzz|bench|packages" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
browser_packages() {
  [ "${1:-native}" = test ] || return 0
  "$(dirname "$0")/../tests/browser/install.sh" >&2
}

if [ ${#missing[@]} -eq 0 ]; then
  browser_packages "${1:-native}"
  exit 0
fi

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}" >&2
# Services that come with a package (cupsd, p910nd, ser2net) must not start: they would take
# ports and serial devices that the tests and the benchmarks use.
policy="$(mktemp)"
trap 'rm -f "$policy"' EXIT
printf '#!/bin/sh\nexit 101\n' >"$policy"
chmod +x "$policy"
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive POLICYRCD="$policy" \
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
browser_packages "${1:-native}"
