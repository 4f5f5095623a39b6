#!/usr/bin/env bash
# Load on slotd's /_ping with wrk, side by side with a bare Beast coroutine
# server answering the same "pong" (beast_ping): starts a private
# redis-server, slotd and beast_ping on free loopback ports, runs wrk against
# each in turn for a fixed time and prints requests per second, the latency
# percentiles, the ratio slotd / bare and the command that reproduces the run.
# Both servers run one I/O thread.
#
#   bench/ping_wrk.sh                      # release build preferred
#   BUILD_DIR=build/asan bench/ping_wrk.sh # any build directory
#   WRK_ARGS="-t2 -c64 -d5s" bench/ping_wrk.sh
set -euo pipefail
cd "$(dirname "$0")/.."
name=ping_wrk
source bench/wrk_lib.sh

program_path slotd
slotd_bin=$bin
bare_bin="$build/bench/beast_ping"
if [[ ! -x "$bare_bin" && -z "${BUILD_DIR:-}" ]]; then
  echo "$name: building beast_ping (release)" >&2
  cmake --build --preset release --target beast_ping -j2 >/dev/null
fi
[[ -x "$bare_bin" ]] || { echo "$name: $bare_bin not built" >&2; exit 1; }

redis_port=$(free_port)
start redis "$redis_port" redis-server --port "$redis_port" --bind 127.0.0.1 --save "" \
  --appendonly no --dir "$tmp"
api_port=$(free_port)
echo '{}' >"$tmp/config.json"
start slotd "$api_port" env APP_CONFIG="$tmp/config.json" \
  REDIS_URL="redis://127.0.0.1:$redis_port" TELEMETRY=0 \
  TELEMETRY_STATE_FILE="$tmp/telemetry.json" LOG_LEVEL=warn \
  "$slotd_bin" -host 127.0.0.1 -port "$api_port"
bare_port=$(free_port)
start beast_ping "$bare_port" "$bare_bin" "$bare_port" 1 600

rps() { awk '/^Requests\/sec:/ {print $2}' "$tmp/wrk.txt"; }

run_wrk "bare Beast GET /_ping ($bare_bin)" "http://127.0.0.1:$bare_port/_ping"
bare_rps=$(rps)
run_wrk "slotd GET /_ping ($slotd_bin)" "http://127.0.0.1:$api_port/_ping"
slotd_rps=$(rps)
echo "slotd / bare Beast: $(awk -v a="$slotd_rps" -v b="$bare_rps" 'BEGIN {printf "%.2f", a / b}')" \
  "($slotd_rps / $bare_rps requests/s)"
echo "  (wrk $wrk_args --latency http://127.0.0.1:PORT/_ping against beast_ping, then slotd with a private redis-server)"
