#!/usr/bin/env bash
# The desktop window under load: a corvanta-headless peer sends one large file at 1 MiB chunks
# to the desktop program (its test build, under Xvfb, driven through WebKitWebDriver), and
# bench/window_driver samples the page meanwhile: gaps between animation frames (those that
# neither hold a click nor redraw its effect: the load's own), the time from
# a click on a tab to the first frame that shows the switch, the round trip of a trivial
# script call, and the back-end events the page got each second. The reference: the same
# measurements on the same window right after, idle, for as long as the transfer took.
#
#   bench/window.sh [build-dir] [size-MiB] [chunk-MiB] [min-idle-seconds]   defaults: build 1024 1 10
#
# Runs itself inside a private network namespace; the driver makes its two hosts' namespaces
# (as the e2e walk does) from there and removes them on exit. Needs root, Xvfb, dbus-daemon,
# WebKitWebDriver and ImageMagick's `import` (scripts/install-deps.sh), and
# `cmake --build build --target window_driver` (it builds the program's test build and the
# headless peer with it). Scratch room: twice the file size in ${TMPDIR:-/tmp}. Screenshots
# and the processes' logs go to <build-dir>/bench/window-out/.
set -euo pipefail

source "$(dirname "$0")/lib.sh"
bench_enter_netns "$0" "$@"

build=${1:-build}
size_mib=${2:-1024}
chunk_mib=${3:-1}
min_idle=${4:-10}
driver="$build/bench/window_driver"
[[ -x "$driver" ]] || { echo "no $driver: cmake --build $build --target window_driver" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/corvanta-window-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
need=$((2 * size_mib * 1024 * 1024 + 256 * 1024 * 1024))
bench_need_room "$work" "$need"

out="$build/bench/window-out"
rm -rf "$out"
mkdir -p "$out"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
TMPDIR="$work" "$driver" "$size_mib" "$chunk_mib" "$min_idle" "$out" | tee "$out/driver.out"
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

echo
awk '
  { v[$1] = $0 }
  function f(key, n,   a) { split(v[key], a, " "); return a[n] }
  function row(label, lk, ik, n) { printf "  %-26s %10s %12s\n", label, f(lk, n), f(ik, n) }
  END {
    printf "window under load: %d MiB at %d MiB chunks from a headless peer in %.1f s (%.1f MiB/s), received file %s\n",
      f("size_mib", 2), f("chunk_mib", 2), f("transfer_seconds", 2), f("transfer_mib_per_s", 2),
      f("intact", 2) == "yes" ? "intact (sha256)" : "DIFFERENT (sha256)"
    printf "  %-26s %10s %12s\n", "", "transfer", "idle (ref)"
    row("seconds sampled", "load_seconds", "idle_seconds", 2)
    row("frames per second", "load_frames_per_s", "idle_frames_per_s", 2)
    row("frame gap p50 ms", "load_quiet_frame_gap_ms", "idle_quiet_frame_gap_ms", 5)
    row("frame gap p95 ms", "load_quiet_frame_gap_ms", "idle_quiet_frame_gap_ms", 7)
    row("frame gap p99 ms", "load_quiet_frame_gap_ms", "idle_quiet_frame_gap_ms", 9)
    row("frame gap max ms", "load_quiet_frame_gap_ms", "idle_quiet_frame_gap_ms", 11)
    row("frame gaps over 50 ms", "load_quiet_frame_gap_ms", "idle_quiet_frame_gap_ms", 13)
    row("frame gaps over 100 ms", "load_quiet_frame_gap_ms", "idle_quiet_frame_gap_ms", 15)
    row("  all gaps (with clicks): max", "load_frame_gap_ms", "idle_frame_gap_ms", 11)
    row("  all gaps (with clicks): >100", "load_frame_gap_ms", "idle_frame_gap_ms", 15)
    row("click to frame p50 ms", "load_click_ms", "idle_click_ms", 5)
    row("click to frame p95 ms", "load_click_ms", "idle_click_ms", 7)
    row("click to frame max ms", "load_click_ms", "idle_click_ms", 9)
    row("clicks sampled", "load_click_ms", "idle_click_ms", 3)
    row("clicks never shown (10 s)", "load_clicks_lost", "idle_clicks_lost", 2)
    row("script round trip p50 ms", "load_script_ms", "idle_script_ms", 5)
    row("script round trip p95 ms", "load_script_ms", "idle_script_ms", 7)
    row("script round trip max ms", "load_script_ms", "idle_script_ms", 9)
    row("page main thread busy %", "load_main_thread_busy_pct", "idle_main_thread_busy_pct", 5)
    row("  waiting for a CPU %", "load_main_thread_waiting_for_cpu_pct", "idle_main_thread_waiting_for_cpu_pct", 5)
    row("GTK main thread busy %", "load_main_thread_busy_pct", "idle_main_thread_busy_pct", 3)
    row("  waiting for a CPU %", "load_main_thread_waiting_for_cpu_pct", "idle_main_thread_waiting_for_cpu_pct", 3)
    printf "  events the page got during the transfer (count, per second):\n"
  }' "$out/driver.out"
grep -E '^load_events ' "$out/driver.out" | awk '{ printf "    %-24s %8d %8.1f/s\n", $2, $3, $4 }'
echo "  load average (1/5/15 min) before: $load_before, after: $load_after; click timing within ±$(awk '/^load_clock_error_ms/{print $2}' "$out/driver.out") ms"
if grep -q '^console_error ' "$out/driver.out"; then echo "  the page's console had errors (see above)"; fi
grep -q '^intact yes' "$out/driver.out"
