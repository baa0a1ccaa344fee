#!/usr/bin/env bash
# Configures and builds into build/ (or build-asan/ with --sanitize).
#   --sanitize   ASan+UBSan at -O0, in build-asan/
#   --werror     a compiler warning in the project's own code fails the build (scripts/test.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
werror=()
for arg in "$@"; do
  case "$arg" in
    --sanitize) dir=build-asan; flags=(-DCMAKE_BUILD_TYPE=Debug -DCORVANTA_SANITIZE=ON) ;;
    --werror) werror=(-DCORVANTA_WERROR=ON) ;;
    *) echo "usage: $0 [--sanitize] [--werror]" >&2; exit 2 ;;
  esac
done
cmake -S . -B "$dir" "${flags[@]}" "${werror[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)"
echo "$dir"
