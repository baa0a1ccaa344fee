#!/usr/bin/env bash
# Sending throughput, ours against a reference that does the same work with stock tools:
# `openssl dgst -sha256` of the source, one `curl` uploading it to a sink that writes and
# fsyncs it (send_driver sink), and `openssl dgst -sha256` of the copy.
#
# Ours, by default: two corvanta-headless processes driven through their commands
# (bench/headless_send.py: add_manual_peer, send_files, events), timed from send_files to the
# sender's verdict on the last file, with the peak resident memory of both processes.
# CORVANTA_BENCH_PEERS=inprocess uses two whole peers in one process instead (send_driver
# send), which is handier under a profiler.
#
# Cases: one large file on loopback at 1, 2 and 4 MiB chunks; many files of 4-64 KiB; and,
# where network namespaces and `tc` work (root), the large file over a veth pair shaped to
# 1 Gbit/s between two namespaces, against curl over the same link (skip: CORVANTA_BENCH_SHAPED=0).
#
#   bench/send.sh [build-dir] [size-MiB] [small-files] [runs]    defaults: build 1024 2000 3
#
# Runs itself inside a private network namespace (loopback only); the shaped link's two
# namespaces are created from there and always deleted on exit. Builds nothing: needs
# <build-dir>/bench/send_driver and <build-dir>/app/corvanta-headless. Scratch files go to
# ${TMPDIR:-/tmp}. The best run counts.
set -euo pipefail

source "$(dirname "$0")/lib.sh"
bench_enter_netns "$0" "$@"

build=${1:-build}
size_mib=${2:-1024}
small_count=${3:-2000}
runs=${4:-3}
mib=$((1024 * 1024))
driver="$build/bench/send_driver"
headless="$build/app/corvanta-headless"
peers=${CORVANTA_BENCH_PEERS:-headless}
here=$(cd "$(dirname "$0")" && pwd)
[[ -x "$driver" ]] || { echo "no $driver: build the send_driver target first" >&2; exit 1; }
if [[ "$peers" == headless ]]; then
  [[ -x "$headless" ]] || { echo "no $headless: build corvanta-headless first" >&2; exit 1; }
fi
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
# The shaped link's namespaces, named after this shell so that parallel runs do not meet.
ns_a="corvanta-bench-$$-a"
ns_b="corvanta-bench-$$-b"
drop_namespaces() {
  local ns
  for ns in "$ns_a" "$ns_b"; do
    if ip netns pids "$ns" >/dev/null 2>&1; then
      ip netns pids "$ns" | xargs -r kill -KILL 2>/dev/null || true
      ip netns del "$ns" 2>/dev/null || true
    fi
  done
}
trap 'stop_sink; drop_namespaces; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM  # so that the clean-up above runs on an interruption too

need=$((3 * size_mib * mib + 3 * small_count * 64 * 1024 + 256 * mib))
bench_need_room "$work" "$need"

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

# ours <list> <chunk-bytes> <expected-digest> [headless_send.py options]: prints
# "seconds sender_rss_kib receiver_rss_kib" (in process: both peers' one figure, then 0).
ours() {
  local list=$1 chunk=$2 digest=$3
  shift 3
  rm -rf "$work/ours"
  mkdir -p "$work/ours/home"
  sync  # the previous case's write-back must not land on this one
  local ok=1
  if [[ "$peers" == headless ]]; then
    python3 "$here/headless_send.py" "$headless" "$work/ours" "$list" "$chunk" "$@" >"$work/ours.out" 2>"$work/ours.err" || ok=0
  else
    HOME="$work/ours/home" "$driver" send "$work/ours" "$chunk" "$list" >"$work/ours.out" 2>"$work/ours.err" || ok=0
  fi
  ((ok)) || { echo "send failed:" >&2; cat "$work/ours.out" "$work/ours.err" >&2; exit 1; }
  [[ "$(folder_digest "$work/ours/receiver/save")" == "$digest" ]] || { echo "received copies differ" >&2; exit 1; }
  awk '/^seconds /{s=$2} /^peak_rss_kib /{a=$2; b=0} /^peak_rss_kib_sender /{a=$2} /^peak_rss_kib_receiver /{b=$2}
       END {print s, a, b}' "$work/ours.out"
}

# reference <src-folder> <list> <expected-digest> [<sink-ns> <client-ns> <sink-ip>]: prints
# "seconds curl_seconds curl_rss_kib sink_rss_kib"; without namespaces all on loopback here.
reference() {
  local src=$1 list=$2 digest=$3 sink_ns=${4:-} client_ns=${5:-} sink_ip=${6:-127.0.0.1}
  local in_sink=() in_client=()
  [[ -n "$sink_ns" ]] && in_sink=(ip netns exec "$sink_ns")
  [[ -n "$client_ns" ]] && in_client=(ip netns exec "$client_ns")
  rm -rf "$work/ref"
  mkdir -p "$work/ref/out"
  sync
  "${in_sink[@]}" "$driver" sink "$work/ref/out" "$sink_ip" >"$work/sink.out" 2>"$work/sink.err" &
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
    printf 'upload-file = "%s"\nurl = "http://%s:%s/%s"\noutput = "/dev/null"\n' "$f" "$sink_ip" "$port" "$(basename "$f")" >>"$work/curl.cfg"
  done <"$list"
  local t0 t1 c0 c1
  t0=$(date +%s.%N)
  xargs -a "$list" -d '\n' openssl dgst -sha256 >/dev/null
  c0=$(date +%s.%N)
  "${in_client[@]}" /usr/bin/time -f '%M' -o "$work/curl.rss" curl -sS --fail -H 'Expect:' -K "$work/curl.cfg"
  c1=$(date +%s.%N)
  (cd "$work/ref/out" && ls | xargs -d '\n' openssl dgst -sha256 >/dev/null)
  t1=$(date +%s.%N)
  stop_sink
  [[ "$(folder_digest "$work/ref/out")" == "$digest" ]] || { echo "sink copies differ" >&2; exit 1; }
  local sink_rss
  sink_rss=$(awk '/^peak_rss_kib /{print $2}' "$work/sink.out")
  echo "$t0 $t1 $c0 $c1 $(cat "$work/curl.rss") $sink_rss" | awk '{printf "%.3f %.3f %d %d\n", $2 - $1, $4 - $3, $5, $6}'
}

report() {
  local label=$1 mib_moved=$2 ours_s=$3 snd_rss=$4 rcv_rss=$5 ref_s=$6 curl_rss=$7 sink_rss=$8
  awk -v l="$label" -v m="$mib_moved" -v o="$ours_s" -v a="$snd_rss" -v b="$rcv_rss" -v r="$ref_s" -v c="$curl_rss" -v k="$sink_rss" 'BEGIN {
    printf "%-26s ours %8.3f s %7.1f MiB/s | reference %8.3f s %7.1f MiB/s | ours/ref %5.2f | ", l, o, m / o, r, m / r, o / r
    if (b > 0) printf "peak RSS sender %5.1f + receiver %5.1f MiB", a / 1024, b / 1024
    else printf "peak RSS both peers (one process) %5.1f MiB", a / 1024
    printf " (curl %4.1f + sink %4.1f)\n", c / 1024, k / 1024
  }'
}

# Both sides of a link: namespace A (sender, curl) and B (receiver, sink) joined by a veth
# pair whose two ends are shaped to 1 Gbit/s. Answers false where the machine does not allow it.
make_shaped_link() {
  ip netns add "$ns_a" 2>/dev/null && ip netns add "$ns_b" 2>/dev/null || return 1
  ip link add cvbench-a netns "$ns_a" type veth peer name cvbench-b netns "$ns_b" || return 1
  ip -n "$ns_a" addr add 10.203.0.1/24 dev cvbench-a && ip -n "$ns_b" addr add 10.203.0.2/24 dev cvbench-b || return 1
  local ns dev
  for ns in "$ns_a" "$ns_b"; do
    ip -n "$ns" link set lo up || return 1
  done
  ip -n "$ns_a" link set cvbench-a up && ip -n "$ns_b" link set cvbench-b up || return 1
  for pair in "$ns_a:cvbench-a" "$ns_b:cvbench-b"; do
    ns=${pair%%:*} dev=${pair##*:}
    tc -n "$ns" qdisc add dev "$dev" root tbf rate 1gbit burst 256kb latency 20ms || return 1
  done
}

# A measurement runs in a subshell: its failure shows here as an empty figure.
need() { [[ -n "${1:-}" ]] || { echo "a measurement failed (see above)" >&2; exit 1; }; }

declare -A ours_s ours_snd ours_rcv
ref_big_s="" ref_big_curl=0 ref_big_sink=0 ref_small_s="" ref_small_curl=0 ref_small_sink=0
for run in $(seq 1 "$runs"); do
  read -r s _ c k < <(reference "$work/src/big" "$work/big.list" "$big_digest")
  need "$s"; echo "run $run reference ${size_mib} MiB: $s s"
  ref_big_s=$(best "$s" "$ref_big_s"); ref_big_curl=$(maxv "$c" "$ref_big_curl"); ref_big_sink=$(maxv "$k" "$ref_big_sink")
  # The case right after the reference runs measurably slower (cause unknown; not the
  # write-back): rotate the order so best-of gives every chunk size a fair place.
  order=(1 2 4 1 2)
  for chunk_mib in "${order[@]:$(((run - 1) % 3)):3}"; do
    read -r s a b < <(ours "$work/big.list" $((chunk_mib * mib)) "$big_digest")
    need "$s"; echo "run $run ours ${size_mib} MiB at ${chunk_mib} MiB chunks: $s s"
    ours_s[$chunk_mib]=$(best "$s" "${ours_s[$chunk_mib]:-}")
    ours_snd[$chunk_mib]=$(maxv "$a" "${ours_snd[$chunk_mib]:-0}"); ours_rcv[$chunk_mib]=$(maxv "$b" "${ours_rcv[$chunk_mib]:-0}")
  done
  read -r s _ c k < <(reference "$work/src/small" "$work/small.list" "$small_digest")
  need "$s"; echo "run $run reference ${small_count} files: $s s"
  ref_small_s=$(best "$s" "$ref_small_s"); ref_small_curl=$(maxv "$c" "$ref_small_curl"); ref_small_sink=$(maxv "$k" "$ref_small_sink")
  read -r s a b < <(ours "$work/small.list" $mib "$small_digest")
  need "$s"; echo "run $run ours ${small_count} files: $s s"
  ours_s[small]=$(best "$s" "${ours_s[small]:-}")
  ours_snd[small]=$(maxv "$a" "${ours_snd[small]:-0}"); ours_rcv[small]=$(maxv "$b" "${ours_rcv[small]:-0}")
done

shaped=""
if [[ "${CORVANTA_BENCH_SHAPED:-1}" != 0 && "$peers" == headless ]]; then
  if make_shaped_link; then
    shaped_ours="" shaped_ref="" shaped_curl="" shaped_snd=0 shaped_rcv=0
    for run in $(seq 1 "$runs"); do
      read -r s cs _ _ < <(reference "$work/src/big" "$work/big.list" "$big_digest" "$ns_b" "$ns_a" 10.203.0.2)
      need "$s"; echo "run $run shaped link reference: $s s (curl alone $cs s)"
      shaped_ref=$(best "$s" "$shaped_ref"); shaped_curl=$(best "$cs" "$shaped_curl")
      read -r s a b < <(ours "$work/big.list" $mib "$big_digest" --sender-ns "$ns_a" --receiver-ns "$ns_b" --receiver-ip 10.203.0.2)
      need "$s"; echo "run $run shaped link ours at 1 MiB chunks: $s s"
      shaped_ours=$(best "$s" "$shaped_ours"); shaped_snd=$(maxv "$a" "$shaped_snd"); shaped_rcv=$(maxv "$b" "$shaped_rcv")
    done
    shaped=1
  else
    echo "no shaped link here (network namespaces, veth or tc tbf refused): skipped" >&2
  fi
  drop_namespaces
fi

echo
echo "send, $peers peers, best of $runs (reference: openssl dgst + one curl to a write-and-fsync sink + openssl dgst)"
for chunk_mib in 1 2 4; do
  report "loopback ${size_mib} MiB, ${chunk_mib} MiB chunks" "$size_mib" "${ours_s[$chunk_mib]}" "${ours_snd[$chunk_mib]}" \
    "${ours_rcv[$chunk_mib]}" "$ref_big_s" "$ref_big_curl" "$ref_big_sink"
done
report "loopback ${small_count} files 4-64 KiB" "$small_mib" "${ours_s[small]}" "${ours_snd[small]}" "${ours_rcv[small]}" \
  "$ref_small_s" "$ref_small_curl" "$ref_small_sink"
if [[ -n "$shaped" ]]; then
  awk -v m="$size_mib" -v o="$shaped_ours" -v r="$shaped_ref" -v c="$shaped_curl" -v a="$shaped_snd" -v b="$shaped_rcv" 'BEGIN {
    printf "shaped 1 Gbit/s, %d MiB, 1 MiB chunks: ours %.3f s %.1f MiB/s | curl alone %.3f s %.1f MiB/s | ours at %.1f%% of curl | pipeline %.3f s, ours/pipeline %.2f | peak RSS sender %.1f + receiver %.1f MiB\n",
      m, o, m / o, c, m / c, 100 * c / o, r, o / r, a / 1024, b / 1024
  }'
fi
