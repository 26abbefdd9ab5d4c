#!/usr/bin/env bash
# How much answered data a SIGKILL under full load loses. For each round: posts results to
# POST /solbrane/data2solbraneUrl with wrk on loopback (bench/kill_post.lua records every
# answered name and the time of its answer), kills the relay with SIGKILL after KILL_AFTER of
# load, reopens the store with sqlite3 and reports the answered results it does not hold: how
# many, and how long before the kill the oldest of them was answered. The relay restarts on the
# same store for the next round.
# Settings from the environment: KILL_ROUNDS (3), KILL_AFTER (4, seconds), BENCH_CONNECTIONS (64),
# BENCH_THREADS (2), SOLBRANE_BUILD_DIR (build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=bench/lib.sh
source bench/lib.sh

rounds=${KILL_ROUNDS:-3}
after=${KILL_AFTER:-4}
target_ms=100

# Prints "<answered> <lost> <oldest lost age in ms> <lost over the target>" for one round.
losses() {  # tag kill-time-ms
  python3 - "$work/relay/dbs/solbrane.db" "$work/answered" "$1" "$2" "$target_ms" <<'PY'
import glob, os, sqlite3, struct, sys
db, folder, tag, killed, target = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]), float(sys.argv[5])
answered = {}
for path in glob.glob(os.path.join(folder, "answered-*.txt")):
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            name, at = line.split()
            answered[name] = float(at)
parent = struct.pack(">I", 4) + b"data"
with sqlite3.connect(db, timeout=30) as store:
    stored = {key.decode() for (key,) in store.execute(
        "SELECT key FROM kv WHERE parent = ? AND substr(key, 1, ?) = ?",
        (parent, len(tag), tag.encode()))}
ages = [killed - at for name, at in answered.items() if name not in stored]
print(len(answered), len(ages), f"{max(ages, default=0):.0f}", sum(age > target for age in ages))
PY
}

echo "wrk: $threads threads, $connections connections; SIGKILL after ${after}s of load, $rounds rounds"
status=0
for round in $(seq "$rounds"); do
  start_relay on
  token=$(login)
  curl -sf --max-time 10 -o /dev/null -H "Authorization: Bearer $token" \
    -d '{"send2CSVEnabled":"false","send2JSONEnabled":"false"}' "$relay/setsetting"
  rm -rf "$work/answered" && mkdir -p "$work/answered"
  tag="k$round-"
  # wrk stops by itself; the relay is killed well before.
  wrk -t "$threads" -c "$connections" --timeout 2s -d "$((after + 2))s" \
    -H "Authorization: Bearer $token" -s bench/kill_post.lua "$relay" -- "$tag" \
    "$work/answered" >"$work/wrk.out" 2>&1 &
  wrk_pid=$!
  sleep "$after"
  kill -KILL "$relay_pid"
  # Read just after the kill, so that ages are if anything overstated.
  killed=$((${EPOCHREALTIME/./} / 1000))
  wait "$relay_pid" 2>/dev/null || true
  relay_pid=""
  wait "$wrk_pid" || true
  read -r answered lost oldest late <<<"$(losses "$tag" "$killed")"
  printf 'round %d: %d answered, %d answered but not stored, the oldest answered %s ms before the kill' \
    "$round" "$answered" "$lost" "$oldest"
  if ((late > 0)); then
    printf ' (%d over %d ms: NOT MET)\n' "$late" "$target_ms"
    status=1
  else
    printf ' (target %d ms: met)\n' "$target_ms"
  fi
done
exit "$status"
