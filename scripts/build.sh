#!/usr/bin/env bash
# Configures and builds the relay and its unit tests. Usage: scripts/build.sh [DIR [CMAKE ARGS...]]
# (DIR defaults to build/).
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${1:-build}
shift || true
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$dir"
