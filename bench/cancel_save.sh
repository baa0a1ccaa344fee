#!/usr/bin/env bash
# A cancel during a save: the last chunk of a file makes the receiver verify it and file it
# into a save folder on another file system (a copy, not a rename), and 0.5 s into that save
# the sender cancels. Meanwhile an unrelated GET /api/status polls every 20 ms. Our figures:
# the slowest status answer and the cancel's answer during the save. The reference: the
# slowest status answer during the same save without a cancel.
#
#   bench/cancel_save.sh [build-dir] [size-MiB]     defaults: build 1024
#
# Needs root: runs itself inside private network and mount namespaces, where the save folder
# is a tmpfs and the data folder stays on ${TMPDIR:-/tmp}'s file system. Builds nothing:
# needs <build-dir>/bench/receive_driver.
set -euo pipefail

if [[ -z "${CORVANTA_BENCH_IN_NETNS:-}" ]]; then
  exec unshare -m -n env CORVANTA_BENCH_IN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
source "$(dirname "$0")/lib.sh"

build=${1:-build}
size_mib=${2:-1024}
chunk=$((8 * 1024 * 1024))
size=$((size_mib * 1024 * 1024))
driver="$build/bench/receive_driver"
[[ -x "$driver" ]] || { echo "no $driver: build the receive_driver target first" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/corvanta-bench-XXXXXX")
driver_pid=""
trap 'stop_driver; umount "$work/save" 2>/dev/null || true; rm -rf "$work"' EXIT

# Source, its chunks and the received temporary file on disk; the saved copy on the tmpfs.
bench_need_room "$work" $((3 * size + 256 * 1024 * 1024))
mkdir "$work/save"
mount -t tmpfs -o size=$((size + 256 * 1024 * 1024)) tmpfs "$work/save"

echo "preparing a ${size_mib} MiB file in 8 MiB chunks..."
head -c "$size" /dev/urandom >"$work/source.bin"
digest=$(sha256sum "$work/source.bin" | cut -d' ' -f1)
mkdir "$work/chunks"
split -b "$chunk" -d -a 6 "$work/source.bin" "$work/chunks/c"
chunk_files=("$work"/chunks/c*)
last=$((${#chunk_files[@]} - 1))


# One save: every chunk but the last, then the last while status polls (and, with "cancel",
# a cancel 0.5 s in). Sets: slowest (status, s), cancel_time (s), save_time (s), outcome.
one_save() {
  local mode=$1
  local id="bench-$mode-$RANDOM" base offer answer config i receiver_id
  rm -rf "$work/recv" "$work/home" "$work/save"/* "$work/save"/.[!.]* 2>/dev/null || true
  mkdir -p "$work/home"
  start_driver receive "$work/recv" "$work/save"
  receiver_id=$(awk '/^device /{print $2; exit}' "$work/driver.out")
  base="http://127.0.0.1:$port"
  offer=$(printf '{"fileId":"%s","fileName":"bench.bin","fileSize":%d,"fileType":"","sha256":"%s","chunkSize":%d,"fromDevice":{"id":"bench-sender","name":"Bench","type":"pc_linux","ip":"127.0.0.1","port":53317,"publicKeyFingerprint":"SHA256:bench"},"toDeviceId":"%s"}' \
    "$id" "$size" "$digest" "$chunk" "$receiver_id")
  # The first offer makes the sender known at its address, where its pairing counts: the
  # same offer again is accepted at once.
  for _ in 1 2; do
    answer=$(curl -sS -H 'content-type: application/json' --data-binary "$offer" "$base/api/send-request")
  done
  [[ "$answer" == *'"accepted":true'* ]] || { echo "offer not accepted: $answer" >&2; exit 1; }
  config="$work/curl.cfg"
  : >"$config"
  for ((i = 0; i < last; i++)); do
    printf 'upload-file = "%s"\nurl = "%s/api/upload/%s?offset=%d"\noutput = "/dev/null"\n' \
      "${chunk_files[$i]}" "$base" "$id" $((i * chunk)) >>"$config"
  done
  curl -sS --fail --fail-early -H 'Expect:' -K "$config"

  # The last chunk starts the save.
  curl -sS -H 'Expect:' -o "$work/last.json" -w '%{http_code} %{time_total}\n' -T "${chunk_files[$last]}" \
    "$base/api/upload/$id?offset=$((last * chunk))" >"$work/last.txt" &
  local saving=$!
  : >"$work/status.txt"
  (
    while kill -0 "$saving" 2>/dev/null; do
      curl -s -o /dev/null -w '%{time_total}\n' "$base/api/status/x" >>"$work/status.txt"
      sleep 0.02
    done
  ) &
  local polling=$!
  cancel_time="-"
  if [[ "$mode" == cancel ]]; then
    sleep 0.5
    cancel_time=$(curl -sS -o /dev/null -w '%{time_total}' -X POST "$base/api/cancel/$id")
  fi
  wait "$saving"
  wait "$polling"
  stop_driver
  read -r code save_time <"$work/last.txt"
  slowest=$(sort -g "$work/status.txt" | tail -1)
  if [[ -f "$work/save/bench.bin" ]]; then
    [[ "$(sha256sum "$work/save/bench.bin" | cut -d' ' -f1)" == "$digest" ]] || { echo "saved copy differs" >&2; exit 1; }
    outcome="saved (last chunk $code)"
  else
    outcome="cancelled (last chunk $code), nothing saved"
  fi
  local left
  left=$( (find "$work/recv" -name "*.tmp"; find "$work/save" -name ".*" -type f) | wc -l)
  ((left == 0)) || outcome="$outcome, $left temporary file(s) left"
}

one_save plain
ref_slowest=$slowest ref_save=$save_time ref_outcome=$outcome
one_save cancel
awk -v mib="$size_mib" -v ref="$ref_slowest" -v refsave="$ref_save" -v ours="$slowest" -v cancel="$cancel_time" \
  -v save="$save_time" -v refout="$ref_outcome" -v out="$outcome" 'BEGIN {
  printf "save of %d MiB (8 MiB chunks) into a tmpfs, status polled every 20 ms\n", mib
  printf "  reference, no cancel: slowest status %7.3f s  (last chunk %.3f s, %s)\n", ref, refsave, refout
  printf "  ours, cancel at 0.5 s: slowest status %6.3f s, cancel answered in %.3f s  (last chunk %.3f s, %s)\n", ours, cancel, save, out
  printf "  slowest status, ours / reference: %.2f\n", ours / ref
}'
