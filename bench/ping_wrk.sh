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
name=ping_wrk
source bench/wrk_lib.sh

program_path slotd
slotd_bin=$bin
redis_port=$(free_port)
start redis "$redis_port" redis-server --port "$redis_port" --bind 127.0.0.1 --save "" \
  --appendonly no --dir "$tmp"
api_port=$(free_port)
echo '{}' >"$tmp/config.json"
start slotd "$api_port" env APP_CONFIG="$tmp/config.json" \
  REDIS_URL="redis://127.0.0.1:$redis_port" TELEMETRY=0 \
  TELEMETRY_STATE_FILE="$tmp/telemetry.json" LOG_LEVEL=warn \
  "$slotd_bin" -host 127.0.0.1 -port "$api_port"

run_wrk "slotd GET /_ping ($slotd_bin)" "http://127.0.0.1:$api_port/_ping"
echo "  (wrk $wrk_args --latency http://127.0.0.1:PORT/_ping against slotd with a private redis-server)"
