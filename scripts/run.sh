#!/usr/bin/env bash
# Installs what is missing, builds, and starts Corvanta.
# Until the desktop shell exists this is the headless peer: JSON command lines on stdin.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
dir=$(scripts/build.sh | tail -n 1)
exec "$dir/app/corvanta-headless" "$@"
