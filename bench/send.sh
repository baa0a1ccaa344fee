#!/usr/bin/env bash
# Sending throughput: two whole peers in one process (send_driver send) carry a large file at
# 1, 2 and 4 MiB chunks, and many small files, from send_files_core to the receiver's verdict.
# The reference does the same work with stock tools: `openssl dgst -sha256` of the source,
# one `curl` uploading it to a sink that writes and fsyncs it (send_driver sink), and
# `openssl dgst -sha256` of the copy.
#
#   bench/send.sh [build-dir] [size-MiB] [small-files] [runs]    defaults: build 1024 2000 2
#
# Runs itself inside a private network namespace (loopback only). Builds nothing: needs
# <build-dir>/bench/send_driver. Scratch files go to ${TMPDIR:-/tmp}. Best run counts.
set -euo pipefail

if [[ -z "${CORVANTA_BENCH_IN_NETNS:-}" ]]; then
  exec unshare -n env CORVANTA_BENCH_IN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi

build=${1:-build}
size_mib=${2:-1024}
small_count=${3:-2000}
runs=${4:-2}
mib=$((1024 * 1024))
driver="$build/bench/send_driver"
[[ -x "$driver" ]] || { echo "no $driver: build the send_driver target first" >&2; exit 1; }
for tool in curl openssl /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/corvanta-send-bench-XXXXXX")
sink_pid=""
stop_sink() {
  if [[ -n "$sink_pid" ]]; then
    kill -TERM "$sink_pid" 2>/dev/null || true
    wait "$sink_pid" 2>/dev/null || true
    sink_pid=""
  fi
}
trap 'stop_sink; rm -rf "$work"' EXIT

need=$((3 * size_mib * mib + 3 * small_count * 64 * 1024 + 256 * mib))
avail=$(df --output=avail -B1 "$work" | tail -1)
((avail >= need)) || { echo "not enough room in $work: need $need bytes, have $avail" >&2; exit 1; }

echo "preparing a ${size_mib} MiB file and ${small_count} files of 4-64 KiB..."
mkdir -p "$work/src/big" "$work/src/small"
head -c $((size_mib * mib)) /dev/urandom >"$work/src/big/big.bin"
printf '%s\n' "$work/src/big/big.bin" >"$work/big.list"
python3 - "$work/src/small" "$small_count" <<'PY'
import os, random, sys
folder, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
for i in range(count):
    with open(os.path.join(folder, "f%05d.bin" % i), "wb") as f:
        f.write(os.urandom(rng.randint(4, 64) * 1024))
PY
ls "$work/src/small"/*.bin >"$work/small.list"
small_mib=$(du -sm --apparent-size "$work/src/small" | cut -f1)

# Digest of a folder's files by name, to compare copies.
folder_digest() { (cd "$1" && sha256sum -- *.bin | sort -k2 | sha256sum | cut -d' ' -f1); }
big_digest=$(folder_digest "$work/src/big")
small_digest=$(folder_digest "$work/src/small")

best() { awk -v a="$1" -v b="${2:-$1}" 'BEGIN {print (a < b ? a : b)}'; }
maxv() { awk -v a="$1" -v b="${2:-$1}" 'BEGIN {print (a > b ? a : b)}'; }

# ours <list> <chunk-bytes> <expected-digest>: prints "seconds rss_kib".
ours() {
  local list=$1 chunk=$2 digest=$3
  rm -rf "$work/ours"
  mkdir -p "$work/ours/home"
  HOME="$work/ours/home" "$driver" send "$work/ours" "$chunk" "$list" >"$work/ours.out" 2>"$work/ours.err" ||
    { echo "send failed:" >&2; cat "$work/ours.out" "$work/ours.err" >&2; exit 1; }
  [[ "$(folder_digest "$work/ours/receiver/save")" == "$digest" ]] || { echo "received copies differ" >&2; exit 1; }
  awk '/^seconds /{s=$2} /^peak_rss_kib /{r=$2} END {print s, r}' "$work/ours.out"
}

# reference <src-folder> <list> <expected-digest>: prints "seconds curl_rss_kib sink_rss_kib".
reference() {
  local src=$1 list=$2 digest=$3
  rm -rf "$work/ref"
  mkdir -p "$work/ref/out"
  "$driver" sink "$work/ref/out" >"$work/sink.out" 2>"$work/sink.err" &
  sink_pid=$!
  local port=""
  for _ in $(seq 1 200); do
    port=$(awk '/^port /{print $2; exit}' "$work/sink.out")
    [[ -n "$port" ]] && break
    sleep 0.05
  done
  [[ -n "$port" ]] || { echo "sink did not start" >&2; cat "$work/sink.err" >&2; exit 1; }
  : >"$work/curl.cfg"
  while read -r f; do
    printf 'upload-file = "%s"\nurl = "http://127.0.0.1:%s/%s"\noutput = "/dev/null"\n' "$f" "$port" "$(basename "$f")" >>"$work/curl.cfg"
  done <"$list"
  local t0 t1
  t0=$(date +%s.%N)
  xargs -a "$list" -d '\n' openssl dgst -sha256 >/dev/null
  /usr/bin/time -f '%M' -o "$work/curl.rss" curl -sS --fail -H 'Expect:' -K "$work/curl.cfg"
  (cd "$work/ref/out" && ls | xargs -d '\n' openssl dgst -sha256 >/dev/null)
  t1=$(date +%s.%N)
  stop_sink
  [[ "$(folder_digest "$work/ref/out")" == "$digest" ]] || { echo "sink copies differ" >&2; exit 1; }
  local sink_rss
  sink_rss=$(awk '/^peak_rss_kib /{print $2}' "$work/sink.out")
  echo "$t0 $t1 $(cat "$work/curl.rss") $sink_rss" | awk '{printf "%.3f %d %d\n", $2 - $1, $3, $4}'
}

report() {
  local label=$1 mib_moved=$2 ours_s=$3 ours_rss=$4 ref_s=$5 curl_rss=$6 sink_rss=$7
  awk -v l="$label" -v m="$mib_moved" -v o="$ours_s" -v orss="$ours_rss" -v r="$ref_s" -v crss="$curl_rss" -v srss="$sink_rss" 'BEGIN {
    printf "%-24s ours %8.3f s %8.1f MiB/s | reference %8.3f s %8.1f MiB/s | ours/ref %5.2f | peak RSS ours %6.1f MiB, ref curl %5.1f + sink %5.1f MiB\n",
      l, o, m / o, r, m / r, o / r, orss / 1024, crss / 1024, srss / 1024
  }'
}

declare -A ours_s ours_rss
ref_big_s="" ref_big_curl=0 ref_big_sink=0 ref_small_s="" ref_small_curl=0 ref_small_sink=0
for run in $(seq 1 "$runs"); do
  read -r s c k < <(reference "$work/src/big" "$work/big.list" "$big_digest")
  echo "run $run reference ${size_mib} MiB: $s s"
  ref_big_s=$(best "$s" "$ref_big_s"); ref_big_curl=$(maxv "$c" "$ref_big_curl"); ref_big_sink=$(maxv "$k" "$ref_big_sink")
  for chunk_mib in 1 2 4; do
    read -r s r < <(ours "$work/big.list" $((chunk_mib * mib)) "$big_digest")
    echo "run $run ours ${size_mib} MiB at ${chunk_mib} MiB chunks: $s s"
    ours_s[$chunk_mib]=$(best "$s" "${ours_s[$chunk_mib]:-}"); ours_rss[$chunk_mib]=$(maxv "$r" "${ours_rss[$chunk_mib]:-0}")
  done
  read -r s c k < <(reference "$work/src/small" "$work/small.list" "$small_digest")
  echo "run $run reference ${small_count} files: $s s"
  ref_small_s=$(best "$s" "$ref_small_s"); ref_small_curl=$(maxv "$c" "$ref_small_curl"); ref_small_sink=$(maxv "$k" "$ref_small_sink")
  read -r s r < <(ours "$work/small.list" $mib "$small_digest")
  echo "run $run ours ${small_count} files: $s s"
  ours_s[small]=$(best "$s" "${ours_s[small]:-}"); ours_rss[small]=$(maxv "$r" "${ours_rss[small]:-0}")
done

echo
echo "send on loopback, best of $runs (reference: openssl dgst + one curl to a write-and-fsync sink + openssl dgst)"
for chunk_mib in 1 2 4; do
  report "${size_mib} MiB, ${chunk_mib} MiB chunks" "$size_mib" "${ours_s[$chunk_mib]}" "${ours_rss[$chunk_mib]}" \
    "$ref_big_s" "$ref_big_curl" "$ref_big_sink"
done
report "${small_count} files 4-64 KiB" "$small_mib" "${ours_s[small]}" "${ours_rss[small]}" \
  "$ref_small_s" "$ref_small_curl" "$ref_small_sink"
