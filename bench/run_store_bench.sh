#!/usr/bin/env bash
# Builds the store benchmarks into build-bench/ (SOLBRANE_BUILD_DIR) and runs them, then compares
# group commit with one transaction per put, and the sweep's longest write-lock hold in slices
# with one transaction. Arguments go to the benchmark binary, for example
#   bench/run_store_bench.sh --benchmark_filter='GroupCommit|PerPut'
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${SOLBRANE_BUILD_DIR:-build-bench}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSOLBRANE_BENCH=ON >/dev/null
cmake --build "$dir" --target store_bench

out=$(mktemp /tmp/solbrane-bench-XXXXXX.json)
trap 'rm -f "$out"' EXIT
"$dir/bench/store_bench" --benchmark_out="$out" --benchmark_out_format=json "$@"

if ! command -v jq >/dev/null; then
  echo "(jq not installed: no summary)"
  exit 0
fi
echo
jq -r '
  def rate(prefix): [.benchmarks[] | select(.name | startswith(prefix)) | .items_per_second]
                    | first;
  def verdict(ok): if ok then "met" else "NOT MET" end;
  rate("BM_GroupCommitPuts") as $group | rate("BM_TransactionPerPut") as $single
  | if $group == null then empty else
      "group commit: \($group | floor) results/s (target 100000: \(verdict($group >= 100000)))",
      (if $single == null then empty else
         "one transaction per put: \($single | floor) results/s; group commit is"
         + " \(($group / $single * 10 | floor) / 10)x (target 10x: \(verdict($group >= 10 * $single)))"
       end)
    end,
  ([.benchmarks[] | select(.name | startswith("BM_SweepExpired/0")) | .longest_lock_ms] | first) as $whole
  | ([.benchmarks[] | select(.name | startswith("BM_SweepExpired/1")) | .longest_lock_ms] | first) as $sliced
  | if $whole == null or $sliced == null then empty else
      "sweep of 10,000 expired out of 100,000, longest write-lock hold: \($sliced * 10 | floor / 10) ms"
      + " in slices, \($whole * 10 | floor / 10) ms in one transaction"
      + " (target about 10 ms: \(verdict($sliced <= 15)))"
    end' "$out"
