#!/bin/sh
# Installs the browser tests' npm packages exactly as package-lock.json pins them (npm ci),
# unless that lock is what is installed already. The browser itself is Debian's chromium.
set -eu
cd "$(dirname "$0")"
stamp=node_modules/.installed-lock.json
if [ -f "$stamp" ] && cmp -s package-lock.json "$stamp"; then
    exit 0
fi
npm ci --no-audit --no-fund --prefer-offline
cp package-lock.json "$stamp"
