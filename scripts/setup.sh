#!/bin/sh
# Installs what the build (and, with --test, the tests) need from Debian's
# packages, skipping what is there already so that a second run is quick.
set -eu

packages="g++ cmake ninja-build pkg-config libevent-dev libcurl4-openssl-dev zlib1g-dev libssl-dev
libminiupnpc-dev libnatpmp-dev"
if [ "${1:-}" = "--test" ]; then
    # miniupnpd is the port-mapping tests' router; it runs only inside network namespaces that
    # those tests make (Debian installs it with its service switched off).
    packages="$packages libgtest-dev libgmock-dev python3-pytest python3-libtorrent opentracker aria2 mktorrent
nginx-light chromium iproute2 nftables miniupnpd miniupnpd-nftables"
fi

missing=""
for p in $packages; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
# The browser tests drive chromium with Playwright from npm; the machine's own Node.js
# brings npm, and Debian's npm package must not be installed over it.
if [ "${1:-}" = "--test" ] && ! command -v npm >/dev/null; then
    missing="$missing nodejs npm"
fi

if [ -n "$missing" ]; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "Installing:$missing"
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends $missing
fi

browser_tests="$(dirname "$0")/../tests/browser"
if [ "${1:-}" = "--test" ] && [ ! -d "$browser_tests/node_modules/playwright-core" ]; then
    echo "Installing the browser tests' npm packages"
    (cd "$browser_tests" && npm ci --no-audit --no-fund --loglevel=error)
fi
