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

# Stops the driver the bench started in the background (its pid in driver_pid) and waits for it.
stop_driver() {
  if [[ -n "${driver_pid:-}" ]]; then
    kill -TERM "$driver_pid" 2>/dev/null || true
    wait "$driver_pid" 2>/dev/null || true
    driver_pid=""
  fi
}

# Starts "$driver" in the background with these arguments (output in $work) and sets $port from
# the "port N" line it prints once it listens.
start_driver() {
  : >"$work/driver.out"
  HOME="$work/home" "$driver" "$@" >"$work/driver.out" 2>"$work/driver.err" &
  driver_pid=$!
  for _ in $(seq 1 200); do
    if grep -q '^port ' "$work/driver.out"; then
      port=$(awk '/^port /{print $2; exit}' "$work/driver.out")
      return 0
    fi
    kill -0 "$driver_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "driver did not start:" >&2
  cat "$work/driver.err" >&2
  exit 1
}
