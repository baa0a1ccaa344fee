#!/usr/bin/env bash
# Installs what is missing, builds, and starts Corvanta: the desktop program, or, where no
# display is available, the headless peer (JSON command lines on stdin).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
dir=$(scripts/build.sh | tail -n 1)
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display (DISPLAY and WAYLAND_DISPLAY are unset): starting the headless peer instead." >&2
  exec "$dir/app/corvanta-headless" "$@"
fi
if [ ! -x "$dir/app/desktop/corvanta" ]; then
  echo "The desktop program was not built (see the CMake output): starting the headless peer instead." >&2
  exec "$dir/app/corvanta-headless" "$@"
fi
exec "$dir/app/desktop/corvanta" "$@"
