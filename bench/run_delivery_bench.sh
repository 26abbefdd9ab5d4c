#!/usr/bin/env bash
# Builds the delivery benchmark into build-bench/ and runs both scenarios, each in its own
# process. The argument is the number of deliveries to the slow peer (10000 unless given).
set -euo pipefail
cd "$(dirname "$0")/.."

dir=build-bench
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSOLBRANE_BENCH=ON >/dev/null
cmake --build "$dir" --target delivery_bench
"$dir/bench/delivery_bench" slow "${1:-10000}"
"$dir/bench/delivery_bench" dead
