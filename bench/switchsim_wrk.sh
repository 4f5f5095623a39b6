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

wrk_args=${WRK_ARGS:-"-t2 -c64 -d5s"}
build=${BUILD_DIR:-}
if [[ -z "$build" ]]; then
  if [[ -x build/release/switchsim/switchsim ]]; then
    build=build/release
  else
    echo "switchsim_wrk: building switchsim (release)" >&2
    cmake --preset release >/dev/null
    cmake --build --preset release --target switchsim -j2 >/dev/null
    build=build/release
  fi
fi
bin="$build/switchsim/switchsim"
[[ -x "$bin" ]] || { echo "switchsim_wrk: $bin not built" >&2; exit 1; }
command -v wrk >/dev/null || { echo "switchsim_wrk: wrk is not installed" >&2; exit 1; }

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
pid=""
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

port=$(free_port)
"$bin" -port "$port" >"$tmp/switchsim.log" 2>&1 &
pid=$!
wait_port "$port" || { echo "switchsim_wrk: switchsim did not start" >&2; cat "$tmp/switchsim.log" >&2; exit 1; }

url="http://127.0.0.1:$port/protect/rb0n.cgi"
auth="Authorization: Basic $(printf '%s' 'admin:gravo' | base64)"
# shellcheck disable=SC2086
wrk $wrk_args --latency -H "$auth" "$url" >"$tmp/wrk.txt"

rps=$(awk '/^Requests\/sec:/ {print $2}' "$tmp/wrk.txt")
echo "switchsim GET /protect/rb0n.cgi with Basic auth ($bin, wrk $wrk_args)"
echo "  requests/s: $rps"
awk '/Latency Distribution/ {on=1; next} on && !/%/ {on=0} on {sub(/%$/, "", $1); printf "  latency p%s: %s\n", $1, $2}' \
  "$tmp/wrk.txt"
awk '/requests in/ {print "  total:" substr($0, index($0, $1) - 1)}' "$tmp/wrk.txt"
grep -E "Socket errors|Non-2xx" "$tmp/wrk.txt" | sed 's/^/  /' || true
echo "  reproduce: BUILD_DIR=$build WRK_ARGS=\"$wrk_args\" bench/switchsim_wrk.sh"
echo "  (wrk $wrk_args --latency -H 'Authorization: Basic ...' http://127.0.0.1:PORT/protect/rb0n.cgi against switchsim with default settings)"
