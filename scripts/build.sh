#!/usr/bin/env bash
# Configures and builds the relay and its unit tests, or only the targets named with --target.
# Usage: scripts/build.sh [--target NAME]... [DIR [CMAKE ARGS...]] (DIR defaults to build/).
set -euo pipefail
cd "$(dirname "$0")/.."

targets=()
while [[ ${1:-} == --target ]]; do
  targets+=(--target "$2")
  shift 2
done
dir=${1:-build}
shift || true
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$dir" "${targets[@]}"
