#!/usr/bin/env bash
# Builds the gateway and runs it with the bundled config.toml.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target ahu-gateway
exec ./build/ahu-gateway --config-file "$PWD/config.toml" "$@"
