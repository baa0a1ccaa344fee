# Shared by the bench scripts, which source it.

# Runs the calling script again inside a private network namespace with only its loopback up
# (an instance announces itself on every interface). Call as: bench_enter_netns "$0" "$@"
bench_enter_netns() {
  if [[ -z "${CORVANTA_BENCH_IN_NETNS:-}" ]]; then
    exec unshare -n env CORVANTA_BENCH_IN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$@"
  fi
}

# bench_need_room <folder> <bytes>: stops the script when the folder's file system has less free.
bench_need_room() {
  local avail
  avail=$(df --output=avail -B1 "$1" | tail -1)
  ((avail >= $2)) || { echo "not enough room in $1: need $2 bytes, have $avail" >&2; exit 1; }
}
