#!/usr/bin/env bash
# Front end (ui/): installs from the lock file, type-checks and builds the page, then runs Vitest
# and the browser check (Debian's Chromium) inside a private network namespace.
set -euo pipefail
cd "$(dirname "$0")/../ui"

node -e 'const [a,b]=process.versions.node.split(".").map(Number); process.exit(a>20||(a===20&&b>=19)?0:1)' || {
  echo "ui: Node $(node --version) is too old; Vite needs Node 20.19 or later" >&2
  exit 1
}
npm ci --no-audit --no-fund --loglevel=error
npm run build

inner="ip link set lo up && npm test && npm run check:browser"
if [ "$(id -u)" -eq 0 ]; then
  unshare -n sh -c "$inner"
else
  unshare -rn sh -c "$inner"
fi
