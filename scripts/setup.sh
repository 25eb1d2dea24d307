#!/bin/sh
# Installs what the build (and, with --test, the tests) need from Debian's
# packages, skipping what is there already so that a second run is quick.
set -eu

packages="g++ cmake ninja-build pkg-config libevent-dev libcurl4-openssl-dev zlib1g-dev libssl-dev
libminiupnpc-dev libnatpmp-dev"
if [ "${1:-}" = "--test" ]; then
    packages="$packages libgtest-dev libgmock-dev python3-pytest python3-libtorrent opentracker aria2 mktorrent
nginx-light"
fi

missing=""
for p in $packages; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing:$missing"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends $missing
