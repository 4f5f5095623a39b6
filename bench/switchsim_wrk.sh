#!/usr/bin/env bash
# Load on switchsim's switching interface with wrk: starts switchsim on a free
# loopback port, sends authenticated GET /protect/rb0n.cgi for a fixed time
# and prints requests per second, the latency percentiles and the command
# that reproduces the run.
#
#   bench/switchsim_wrk.sh                      # release build preferred
#   BUILD_DIR=build/asan bench/switchsim_wrk.sh # any build directory
#   WRK_ARGS="-t2 -c64 -d5s" bench/switchsim_wrk.sh
set -euo pipefail
cd "$(dirname "$0")/.."
name=switchsim_wrk
source bench/wrk_lib.sh

program_path switchsim
port=$(free_port)
start switchsim "$port" "$bin" -host 127.0.0.1 -port "$port"

auth="Authorization: Basic $(printf '%s' 'admin:gravo' | base64)"
run_wrk "switchsim GET /protect/rb0n.cgi with Basic auth ($bin)" \
  "http://127.0.0.1:$port/protect/rb0n.cgi" -H "$auth"
echo "  (wrk $wrk_args --latency -H 'Authorization: Basic ...' http://127.0.0.1:PORT/protect/rb0n.cgi against switchsim with default settings)"
