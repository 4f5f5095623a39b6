#!/usr/bin/env bash
# Load on slotd's /_ping with wrk: starts a private redis-server and slotd on
# free loopback ports, runs wrk for a fixed time and prints requests per
# second, the latency percentiles and the command that reproduces the run.
#
#   bench/ping_wrk.sh                      # release build preferred
#   BUILD_DIR=build/asan bench/ping_wrk.sh # any build directory
#   WRK_ARGS="-t2 -c64 -d5s" bench/ping_wrk.sh
set -euo pipefail
cd "$(dirname "$0")/.."

wrk_args=${WRK_ARGS:-"-t2 -c64 -d5s"}
build=${BUILD_DIR:-}
if [[ -z "$build" ]]; then
  if [[ -x build/release/slotd/slotd ]]; then
    build=build/release
  else
    echo "ping_wrk: building slotd (release)" >&2
    cmake --preset release >/dev/null
    cmake --build --preset release --target slotd -j2 >/dev/null
    build=build/release
  fi
fi
slotd_bin="$build/slotd/slotd"
[[ -x "$slotd_bin" ]] || { echo "ping_wrk: $slotd_bin not built" >&2; exit 1; }
command -v wrk >/dev/null || { echo "ping_wrk: wrk is not installed" >&2; exit 1; }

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
redis_pid=""
slotd_pid=""
cleanup() {
  [[ -n "$slotd_pid" ]] && kill "$slotd_pid" 2>/dev/null && wait "$slotd_pid" 2>/dev/null || true
  [[ -n "$redis_pid" ]] && kill "$redis_pid" 2>/dev/null && wait "$redis_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

redis_port=$(free_port)
redis-server --port "$redis_port" --bind 127.0.0.1 --save "" --appendonly no \
  --dir "$tmp" >"$tmp/redis.log" 2>&1 &
redis_pid=$!
wait_port "$redis_port" || { echo "ping_wrk: redis-server did not start" >&2; exit 1; }

api_port=$(free_port)
echo '{}' >"$tmp/config.json"
APP_CONFIG="$tmp/config.json" REDIS_URL="redis://127.0.0.1:$redis_port" TELEMETRY=0 \
  TELEMETRY_STATE_FILE="$tmp/telemetry.json" LOG_LEVEL=warn \
  "$slotd_bin" -host 127.0.0.1 -port "$api_port" >"$tmp/slotd.log" 2>&1 &
slotd_pid=$!
wait_port "$api_port" || { echo "ping_wrk: slotd did not start" >&2; cat "$tmp/slotd.log" >&2; exit 1; }

url="http://127.0.0.1:$api_port/_ping"
# shellcheck disable=SC2086
wrk $wrk_args --latency "$url" >"$tmp/wrk.txt"

rps=$(awk '/^Requests\/sec:/ {print $2}' "$tmp/wrk.txt")
echo "slotd GET /_ping ($slotd_bin, wrk $wrk_args)"
echo "  requests/s: $rps"
awk '/Latency Distribution/ {on=1; next} on && !/%/ {on=0} on {sub(/%$/, "", $1); printf "  latency p%s: %s\n", $1, $2}' \
  "$tmp/wrk.txt"
awk '/requests in/ {print "  total:" substr($0, index($0, $1) - 1)}' "$tmp/wrk.txt"
grep -E "Socket errors|Non-2xx" "$tmp/wrk.txt" | sed 's/^/  /' || true
echo "  reproduce: BUILD_DIR=$build WRK_ARGS=\"$wrk_args\" bench/ping_wrk.sh"
echo "  (wrk $wrk_args --latency http://127.0.0.1:PORT/_ping against slotd with a private redis-server)"
