#!/usr/bin/env bash
# Builds the delivery benchmark into build-bench/ (or $SOLBRANE_BUILD_DIR) and runs its scenarios,
# each in its own process. Arguments: the deliveries to the slow peer (10000 unless given) and
# those of each steady run (500000). BENCH_SCENARIOS picks the scenarios ("slow dead steady").
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${SOLBRANE_BUILD_DIR:-build-bench}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSOLBRANE_BENCH=ON >/dev/null
cmake --build "$dir" --target delivery_bench
for scenario in ${BENCH_SCENARIOS:-slow dead steady}; do
  case $scenario in
    slow) "$dir/bench/delivery_bench" slow "${1:-10000}" ;;
    dead) "$dir/bench/delivery_bench" dead ;;
    steady) "$dir/bench/delivery_bench" steady "${2:-500000}" ;;
    *) echo "unknown scenario: $scenario" >&2; exit 2 ;;
  esac
done
