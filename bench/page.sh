#!/usr/bin/env bash
# The page at scale: the built page (ui/dist) in Chromium at 1080x700, its bridge forwarded to
# a real corvanta-headless back end. The reference is the same page on the same back end while
# it is still empty; then the back end is filled with 1000 peers announcing themselves over
# UDP, 500 files received from a second headless peer, 200 send requests waiting for the user
# and a full protocol log, and the page is measured again. Per tab: the time from a click on
# the tab to the frame that shows it (p50 and worst over the rounds) and the page's element
# count; in the inspector's search field, the time from a key press to its frame.
#
#   bench/page.sh [build-dir] [rounds]   defaults: build 5
#
# Runs itself inside a private network namespace. Needs `cmake --build build --target
# corvanta-headless`, `cd ui && npm ci && npm run build`, /usr/bin/chromium and sqlite3.
# Screenshots go to <build-dir>/bench/page-out/ (or $CORVANTA_BENCH_OUT).
set -euo pipefail

source "$(dirname "$0")/lib.sh"
bench_enter_netns "$0" "$@"

build=${1:-build}
rounds=${2:-5}
bin="$build/app/corvanta-headless"
[[ -x "$bin" ]] || bin=$(find "$build" -name corvanta-headless -type f -perm -u+x | head -1)
[[ -n "$bin" && -x "$bin" ]] || { echo "no corvanta-headless in $build: cmake --build $build --target corvanta-headless" >&2; exit 1; }
out=${CORVANTA_BENCH_OUT:-$build/bench/page-out}
rm -rf "$out"
mkdir -p "$out"

node "$(dirname "$0")/page_driver.mjs" "$(realpath "$bin")" "$out" "$rounds" | tee "$out/driver.out"

echo
awk '
  $1 == "load" { load = $0 }
  $1 == "idle_tab" || $1 == "loaded_tab" { v[$1, $2] = $3 " " $4 " " $5; if (!($2 in seen)) { seen[$2] = 1; order[n++] = $2 } }
  $1 == "idle_typing" || $1 == "loaded_typing" { t[$1] = $2 " " $3 }
  END {
    sub(/^load /, "", load)
    printf "page at scale (%s)\n", load
    printf "  %-10s %22s %22s\n", "", "loaded", "idle (ref)"
    printf "  %-10s %22s %22s\n", "tab", "p50/worst ms  nodes", "p50/worst ms  nodes"
    for (i = 0; i < n; i++) {
      split(v["loaded_tab", order[i]], a, " "); split(v["idle_tab", order[i]], b, " ")
      printf "  %-8s %9s/%-6s %6s %9s/%-6s %6s\n", order[i], a[1], a[2], a[3], b[1], b[2], b[3]
    }
    split(t["loaded_typing"], a, " "); split(t["idle_typing"], b, " ")
    printf "  %-8s %9s/%-6s %6s %9s/%-6s %6s\n", "typing", a[1], a[2], "", b[1], b[2], ""
  }' "$out/driver.out"
