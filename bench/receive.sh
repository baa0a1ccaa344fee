#!/usr/bin/env bash
# Receiving throughput: one file put chunk by chunk by ONE curl process over one kept-alive
# connection, to our peer server (negotiation, checks, writes, SHA-256, filing) and, as the
# reference, to a bare sink on the same HTTP stack that only writes each chunk at its offset.
#
#   bench/receive.sh [build-dir] [size-MiB] [runs]     defaults: build 1024 2 (best run counts)
#
# Runs itself inside a private network namespace (loopback only). Builds nothing: needs
# <build-dir>/bench/receive_driver. Scratch files go to ${TMPDIR:-/tmp}.
set -euo pipefail

source "$(dirname "$0")/lib.sh"
bench_enter_netns "$0" "$@"

build=${1:-build}
size_mib=${2:-1024}
runs=${3:-2}
chunk=$((1024 * 1024))
size=$((size_mib * chunk))
driver="$build/bench/receive_driver"
[[ -x "$driver" ]] || { echo "no $driver: build the receive_driver target first" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/corvanta-bench-XXXXXX")
driver_pid=""
trap 'stop_driver; rm -rf "$work"' EXIT

# Source, its chunks, one received copy and the sink's copy, plus the receiver's margin.
need=$((4 * size + 256 * chunk))
bench_need_room "$work" "$need"

echo "preparing a ${size_mib} MiB file in ${chunk}-byte chunks..."
head -c "$size" /dev/urandom >"$work/source.bin"
digest=$(sha256sum "$work/source.bin" | cut -d' ' -f1)
mkdir "$work/chunks"
split -b "$chunk" -d -a 6 "$work/source.bin" "$work/chunks/c"
chunk_files=("$work"/chunks/c*)

# One curl, every chunk in order, one connection; prints the seconds it took.
put_chunks() {
  local url_base=$1 config="$work/curl.cfg"
  : >"$config"
  local i=0
  for f in "${chunk_files[@]}"; do
    printf 'upload-file = "%s"\nurl = "%s?offset=%d"\n' "$f" "$url_base" $((i * chunk)) >>"$config"
    i=$((i + 1))
  done
  local t0 t1
  t0=$(date +%s.%N)
  curl -sS --fail-with-body --fail-early -H 'Expect:' -H 'content-type: application/octet-stream' \
    -w ' %{num_connects} %{http_code}\n' -K "$config" >"$work/answers.txt"
  t1=$(date +%s.%N)
  local connects ok
  connects=$(awk '{s += $(NF-1)} END {print s}' "$work/answers.txt")
  ok=$(awk '$NF == 200 {n++} END {print n + 0}' "$work/answers.txt")
  if ((ok != ${#chunk_files[@]} || connects != 1)); then
    echo "unexpected: $ok answers of 200 for ${#chunk_files[@]} chunks over $connects connections" >&2
    tail -3 "$work/answers.txt" >&2
    exit 1
  fi
  echo "$t0 $t1" | awk '{printf "%.3f", $2 - $1}'
}

ours_best=""
ref_best=""
for run in $(seq 1 "$runs"); do
  # Reference: the bare sink.
  rm -f "$work/sink.bin"
  start_driver sink "$work/sink.bin"
  t=$(put_chunks "http://127.0.0.1:$port/sink/bench")
  stop_driver
  [[ "$(sha256sum "$work/sink.bin" | cut -d' ' -f1)" == "$digest" ]] || { echo "sink copy differs" >&2; exit 1; }
  rm -f "$work/sink.bin"
  ref_best=$(awk -v a="$t" -v b="${ref_best:-$t}" 'BEGIN {print (a < b ? a : b)}')
  echo "run $run reference: ${t} s"

  # Ours: negotiate as a trusted peer, then the same chunks.
  rm -rf "$work/recv" "$work/save" "$work/home"
  mkdir -p "$work/home" "$work/save"
  start_driver receive "$work/recv" "$work/save"
  id="bench-$run-$RANDOM"
  receiver_id=$(awk '/^device /{print $2; exit}' "$work/driver.out")
  offer=$(printf '{"fileId":"%s","fileName":"bench.bin","fileSize":%d,"fileType":"","sha256":"%s","chunkSize":%d,"fromDevice":{"id":"bench-sender","name":"Bench","type":"pc_linux","ip":"127.0.0.1","port":53317,"publicKeyFingerprint":"SHA256:bench"},"toDeviceId":"%s"}' \
    "$id" "$size" "$digest" "$chunk" "$receiver_id")
  answer=$(curl -sS -H 'content-type: application/json' --data-binary "$offer" "http://127.0.0.1:$port/api/send-request")
  [[ "$answer" == *'"accepted":true'* ]] || { echo "offer not accepted: $answer" >&2; exit 1; }
  t=$(put_chunks "http://127.0.0.1:$port/api/upload/$id")
  stop_driver
  grep -q '"hashVerified":true' "$work/answers.txt" || { echo "not verified: $(tail -1 "$work/answers.txt")" >&2; exit 1; }
  [[ "$(sha256sum "$work/save/bench.bin" | cut -d' ' -f1)" == "$digest" ]] || { echo "received copy differs" >&2; exit 1; }
  rm -rf "$work/recv" "$work/save"
  ours_best=$(awk -v a="$t" -v b="${ours_best:-$t}" 'BEGIN {print (a < b ? a : b)}')
  echo "run $run ours:      ${t} s"
done

awk -v mib="$size_mib" -v ours="$ours_best" -v ref="$ref_best" -v runs="$runs" 'BEGIN {
  printf "receive %d MiB in 1 MiB chunks, one curl, one connection (best of %d)\n", mib, runs
  printf "  reference (write-only sink): %8.3f s  %8.1f MiB/s\n", ref, mib / ref
  printf "  ours (peer API, verified):   %8.3f s  %8.1f MiB/s\n", ours, mib / ours
  printf "  ours / reference time:       %8.2f\n", ours / ref
}'
