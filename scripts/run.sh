#!/usr/bin/env bash
# The demo: builds the gateway, starts the local platform (tools/platform-sim), the gateway
# with the bundled config.toml and three simulated units (tools/unit-sim), and shows the
# gateway's log. Ctrl-C stops all of them.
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
  echo "demo stopped; platform and unit logs were in $run_dir" >&2
}
trap cleanup EXIT
trap 'exit 0' INT TERM

node tools/platform-sim/bin/platform-sim serve --host 127.0.0.1 \
  --http-port "$http_port" --mqtt-port "$mqtt_port" \
  --data-dir "$run_dir/platform" --port-file "$run_dir/ports.json" >"$run_dir/platform.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -f "$run_dir/ports.json" ] && break; sleep 0.1; done
[ -f "$run_dir/ports.json" ] || { echo "platform-sim did not start:" >&2; cat "$run_dir/platform.log" >&2; exit 1; }

./build/ahu-gateway --config-file "$root/config.toml" &
gateway=$!
pids+=("$gateway")
sleep 0.5
./build/tools/unit-sim/unit-sim --gateway "127.0.0.1:$terminal_port" --count "$units" \
  >"$run_dir/units.log" 2>&1 &
pids+=($!)

cat >&2 <<MSG
--- demo running: platform http://127.0.0.1:$http_port, $units units; the first status
--- reports ("payload:" lines) appear about 10 s after the units connect. In another shell:
---   tools/platform-sim/platform-sim devices
---   tools/platform-sim/platform-sim send AHU-0001 setTemp '{"temp":26}'
---   curl localhost:9100/metrics      (and http://localhost:9100/ in a browser: the status page)
--- Ctrl-C stops everything.
MSG
wait "$gateway"
