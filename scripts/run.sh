#!/usr/bin/env bash
# The demo: builds the gateway, starts the local platform (tools/platform-sim), the gateway
# with the bundled config.toml and three simulated units (tools/unit-sim), and shows the
# gateway's log with the units' lines (connections, register writes) beside it. Each
# program is checked to be up before the next one starts; if one ends, the demo says which
# and why, and stops the others. Ctrl-C stops all of them.
#
#   scripts/run.sh                 the demo
#   UNITS=10 scripts/run.sh        ten simulated units
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
units=${UNITS:-3}
http_port=8080      # must match Nimbra.Server in config.toml
mqtt_port=18830     # handed to the gateway by the platform; 1883 may be a system broker's
terminal_port=9000  # must match Server.Port in config.toml

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target ahu-gateway unit-sim

run_dir=$(mktemp -d /tmp/ahu-demo.XXXXXX)
pids=()
cleanup() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo "--- demo stopped; the platform's and the units' logs are in $run_dir" >&2
}
trap cleanup EXIT
trap 'exit 0' INT TERM

say() { echo "--- $*" >&2; }

# Ends the demo: program $1 has exited with status $2; then $3: the file whose end is shown,
# or a note on where its reason is.
failed() {
  local name=$1 how="exited with status $2" log=${3:-}
  if [ "$2" -gt 128 ]; then
    how="was ended by signal $(($2 - 128)) ($(kill -l "$2"))"
    [ -f "$log" ] || log=""  # a signal from outside: its log holds no reason
  fi
  if [ -f "$log" ]; then
    say "$name $how; the end of its log ($log):"
    tail -n 20 "$log" | sed 's/^/    /' >&2
  else
    say "$name $how${log:+ ($log)}"
  fi
  exit 1
}

# Sets `reaped` to the exit status of process $1, which has ended.
reap() { reaped=0; wait "$1" 2>/dev/null || reaped=$?; }

# True while process $1 listens on TCP port $2 (from /proc, so that nothing connects to it:
# the socket listening on the port is one of the process's descriptors).
listens() {
  local pid=$1 port inode
  port=$(printf ':%04X' "$2")
  for inode in $(awk -v port="$port" \
                   '$4 == "0A" && substr($2, length($2) - 4) == port { print $10 }' \
                   /proc/net/tcp /proc/net/tcp6 2>/dev/null); do
    readlink /proc/"$pid"/fd/* 2>/dev/null | grep -qxF "socket:[$inode]" && return 0
  done
  return 1
}

# Waits up to $2 seconds (in tenths) for the condition "$3 ..." while process $1 runs.
# Status 0: the condition held; 1: the process ended; 2: time ran out.
wait_for() {
  local pid=$1 tenths=$(($2 * 10)) i
  shift 2
  for ((i = 0; i < tenths; i++)); do
    kill -0 "$pid" 2>/dev/null || return 1
    if "$@"; then return 0; fi
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null || return 1
  return 2
}

# The platform is up once it has written its port file (both listeners open).
node tools/platform-sim/bin/platform-sim serve --host 127.0.0.1 \
  --http-port "$http_port" --mqtt-port "$mqtt_port" \
  --data-dir "$run_dir/platform" --port-file "$run_dir/ports.json" >"$run_dir/platform.log" 2>&1 &
platform=$!
pids+=("$platform")
wait_for "$platform" 10 test -f "$run_dir/ports.json" && status=0 || status=$?
case $status in
  1) reap "$platform"
     failed "platform-sim (ports $http_port and $mqtt_port)" "$reaped" "$run_dir/platform.log" ;;
  2) say "platform-sim did not open its ports within 10 s; its log:"
     sed 's/^/    /' "$run_dir/platform.log" >&2; exit 1 ;;
esac
say "platform-sim running: http://127.0.0.1:$http_port, its broker on port $mqtt_port"

# The gateway is up once it listens on the terminal port; it registers with the platform
# before that, and stops with status 2 and the reason on its standard error when it can't.
./build/ahu-gateway --config-file "$root/config.toml" &
gateway=$!
pids+=("$gateway")
wait_for "$gateway" 10 listens "$gateway" "$terminal_port" && status=0 || status=$?
case $status in
  1) reap "$gateway"
     failed "the gateway" "$reaped" \
       "terminal port $terminal_port; the reason is on the line above" ;;
  2) say "the gateway does not listen on port $terminal_port after 10 s"; exit 1 ;;
esac
say "gateway running: terminals connect to port $terminal_port"

# The units: their log is shown beside the gateway's, each line "unit AHU-0001: ...".
./build/tools/unit-sim/unit-sim --gateway "127.0.0.1:$terminal_port" --count "$units" \
  >"$run_dir/units.log" 2>&1 &
unitsim=$!
pids+=("$unitsim")
tail -n +1 -F "$run_dir/units.log" >&2 2>/dev/null &
pids+=($!)
registered() { [ "$(grep -c 'registration sent' "$run_dir/units.log")" -ge "$units" ]; }
wait_for "$unitsim" 10 registered && status=0 || status=$?
case $status in
  1) reap "$unitsim"; failed "unit-sim" "$reaped" "$run_dir/units.log" ;;
  2) say "unit-sim runs, but not all $units units have connected after 10 s" ;;
esac

cat >&2 <<MSG
--- demo running: platform http://127.0.0.1:$http_port, gateway on port $terminal_port, $units units
--- (their log: $run_dir/units.log). The first status reports ("payload:" lines) appear
--- about 10 s after the units connect. In another shell:
---   tools/platform-sim/platform-sim devices
---   tools/platform-sim/platform-sim send AHU-0001 setTemp '{"temp":26}'
---   curl localhost:9100/metrics      (and http://localhost:9100/ in a browser: the status page)
--- Ctrl-C stops everything.
MSG

# Until Ctrl-C, or until one of the three ends.
ended="" status=0
wait -n -p ended "$platform" "$gateway" "$unitsim" || status=$?
case $ended in
  "$platform") failed "platform-sim" "$status" "$run_dir/platform.log" ;;
  "$gateway") failed "the gateway" "$status" "the reason is in its log above" ;;
  "$unitsim") failed "unit-sim" "$status" "$run_dir/units.log" ;;
esac
