# Shared by the wrk load scripts (sourced, not run): finding or building the
# program, free loopback ports, background processes stopped on exit, and
# printing wrk's figures with the command that reproduces them.
#
# The sourcing script sets `name` (its own name, for messages) first.

wrk_args=${WRK_ARGS:-"-t2 -c64 -d5s"}

# program_path TARGET: sets `bin` to the built program and `build` to its
# build directory (release preferred, built when no BUILD_DIR is given and
# none is built yet).
program_path() {
  local target=$1
  build=${BUILD_DIR:-}
  if [[ -z "$build" ]]; then
    build=build/release
    if [[ ! -x "$build/$target/$target" ]]; then
      echo "$name: building $target (release)" >&2
      cmake --preset release >/dev/null
      cmake --build --preset release --target "$target" -j2 >/dev/null
    fi
  fi
  bin="$build/$target/$target"
  [[ -x "$bin" ]] || { echo "$name: $bin not built" >&2; exit 1; }
  command -v wrk >/dev/null || { echo "$name: wrk is not installed" >&2; exit 1; }
}

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
  local p
  for p in $(shuf -i 20000-60000 -n 50); do
    if ! port_open "$p"; then echo "$p"; return 0; fi
  done
  return 1
}
wait_port() {
  local i
  for i in $(seq 1 200); do
    port_open "$1" && return 0
    sleep 0.05
  done
  return 1
}

tmp=$(mktemp -d)
pids=()
cleanup() {
  local i
  # Newest first: the program under load before the Redis it uses.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null && wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

# start LABEL PORT COMMAND...: runs COMMAND in the background with its output
# in $tmp/LABEL.log and waits for PORT to open.
start() {
  local label=$1 port=$2
  shift 2
  "$@" >"$tmp/$label.log" 2>&1 &
  pids+=($!)
  wait_port "$port" || { echo "$name: $label did not start" >&2; cat "$tmp/$label.log" >&2; exit 1; }
}

# run_wrk TITLE URL [wrk options...]: runs wrk and prints its figures.
run_wrk() {
  local title=$1 url=$2
  shift 2
  # shellcheck disable=SC2086
  wrk $wrk_args --latency "$@" "$url" >"$tmp/wrk.txt"
  echo "$title (wrk $wrk_args)"
  echo "  requests/s: $(awk '/^Requests\/sec:/ {print $2}' "$tmp/wrk.txt")"
  awk '/Latency Distribution/ {on=1; next} on && !/%/ {on=0} on {sub(/%$/, "", $1); printf "  latency p%s: %s\n", $1, $2}' \
    "$tmp/wrk.txt"
  awk '/requests in/ {print "  total:" substr($0, index($0, $1) - 1)}' "$tmp/wrk.txt"
  grep -E "Socket errors|Non-2xx" "$tmp/wrk.txt" | sed 's/^/  /' || true
  echo "  reproduce: BUILD_DIR=$build WRK_ARGS=\"$wrk_args\" bench/$name.sh"
}
