#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test inside a private network namespace
# (only its own loopback), so nothing a test starts can reach the machine's network.
#   scripts/test.sh              normal build
#   scripts/test.sh --sanitize   ASan+UBSan build at -O0
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/test-ui.sh
# A new compiler warning fails the run.
dir=$(scripts/build.sh --werror "$@" | tail -n 1)

# Outgoing connections never take a local port of the service range, which tests bind.
inner="ip link set lo up && { echo 53317-53326 > /proc/sys/net/ipv4/ip_local_reserved_ports || true; } && cd '$dir' && ctest --output-on-failure -j $(nproc) --timeout 600"
if [ "$(id -u)" -eq 0 ]; then
  exec unshare -n sh -c "$inner"
else
  # Without root a user namespace gives the same private network.
  exec unshare -rn sh -c "$inner"
fi
