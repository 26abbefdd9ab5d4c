#!/usr/bin/env bash
# Measures POST /solbrane/data2solbraneUrl (a 600-byte result, a 60-day token) with the
# connectors and files off, then with both file switches on, beside nginx answering a fixed 200,
# taking the same requests, with wrk on loopback in one run; after each run, checks that every
# posted name is stored.
# Settings from the environment: BENCH_DURATION (10s), BENCH_CONNECTIONS (64), BENCH_THREADS (2),
# BENCH_WARMUP (2s), SOLBRANE_BUILD_DIR (build-bench), BENCH_BODY_BYTES (a body size or a list,
# such as "600 8192 65536": each measured beside nginx; empty, the usual 600 bytes),
# BENCH_FILES ("off on": the file switches' settings measured)
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=bench/lib.sh
source bench/lib.sh

start_relay on
token=$(login)
auth="Authorization: Bearer $token"
path=/solbrane/data2solbraneUrl
route="$relay$path"

# How many results whose name starts with the tag the store holds.
stored() {  # tag
  python3 - "$work/relay/dbs/solbrane.db" "$1" <<'PY'
import sqlite3, struct, sys
parent = struct.pack(">I", 4) + b"data"
with sqlite3.connect(sys.argv[1], timeout=30) as db:
    print(db.execute("SELECT count(*) FROM kv WHERE parent = ? AND substr(key, 1, ?) = ?",
                     (parent, len(sys.argv[2]), sys.argv[2].encode())).fetchone()[0])
PY
}

# The smaller of the stored count and the written count.
written_and_stored() {  # tag
  local a b
  a=$(stored "$1")
  b=$(written "$1")
  echo $((a < b ? a : b))
}

# How many results whose name starts with the tag have a line in each of the four URL result
# files (rotated copies included): the smallest of the four counts.
written() {  # tag
  python3 - "$work/relay/data" "$1" <<'PY'
import glob, json, os, sys
folder, tag = sys.argv[1], sys.argv[2]
counts = []
for stem, ext in (("dataUrl", "csv"), ("dataUrl", "json"), ("dataUrlDetails", "csv"),
                  ("dataUrlDetails", "json")):
    count = 0
    for path in glob.glob(os.path.join(folder, f"solbrane_{stem}*.{ext}")):
        if path.count("Details") != stem.count("Details"):
            continue
        with open(path, encoding="utf-8") as lines:
            for line in lines:
                name = json.loads(line)["name"] if ext == "json" else line.split(",", 1)[0]
                count += name.startswith(tag)
    counts.append(count)
print(min(counts))
PY
}

# One measured run: prints the rate, the latency line, the relay's processor time per request
# (steadier than the rate on a shared machine, for comparing two builds), and whether every
# result was stored (and, with files on, written).
ingest_run() {  # label tag files bytes
  local check=stored
  [[ $3 == on ]] && check=written_and_stored
  wrk -t "$threads" -c "$connections" --timeout 5s -d "$warmup" -H "$auth" \
    -s bench/ingest_post.lua "$route" -- "w$2" "$path" 0 "$4" >/dev/null
  local out ticks
  ticks=$(cpu_ticks "$relay_pid")
  out=$(wrk_run --latency -H "$auth" -s bench/ingest_post.lua "$route" -- "$2" "$path" 0 "$4")
  ticks=$(($(cpu_ticks "$relay_pid") - ticks))
  local rate sent p50 p99 kept cpu
  rate=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
  sent=$(awk '/requests in/ { print $1 }' <<<"$out")
  p50=$(awk '$1 == "50%" { print $2 }' <<<"$out")
  p99=$(awk '$1 == "99%" { print $2 }' <<<"$out")
  sleep 2  # the last group commit and file lines
  kept=$($check "$2")
  cpu=$(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" -v s="$sent" 'BEGIN { printf "%.1f", t / hz * 1e6 / s }')
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$rate" "$p50" "$p99" "$sent" "$kept" "$cpu"
}

echo "wrk: $threads threads, $connections connections, $duration per run (after $warmup warm-up)"
nginx_post="http://127.0.0.1:$nginx_port$path"
nginx_get_rate=$(measure "http://127.0.0.1:$nginx_port/")
printf 'nginx return 200, bare GET (for scale):    %10.0f requests/s\n' "$nginx_get_rate"
status=0
run=0
for bytes in ${BENCH_BODY_BYTES:-0}; do
  # The reference takes the very requests the relay takes: same bodies, headers and connections.
  wrk -t "$threads" -c "$connections" --timeout 5s -d "$warmup" -H "$auth" \
    -s bench/ingest_post.lua "$nginx_post" -- w "$path" 0 "$bytes" >/dev/null
  nginx_out=$(wrk_run --latency -H "$auth" -s bench/ingest_post.lua "$nginx_post" -- n "$path" 0 "$bytes")
  nginx_rate=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$nginx_out")
  nginx_p99=$(awk '$1 == "99%" { print $2 }' <<<"$nginx_out")
  size="about 600 bytes"
  ((bytes == 0)) || size="$bytes bytes"
  echo "bodies of $size"
  printf 'nginx return 200, same POSTs (reference): %10.0f requests/s, p99 %s\n' "$nginx_rate" "$nginx_p99"
  for files in ${BENCH_FILES:-off on}; do
    run=$((run + 1))
    push "{\"send2CSVEnabled\":\"$([[ $files == on ]] && echo true || echo false)\",\"send2JSONEnabled\":\"$([[ $files == on ]] && echo true || echo false)\"}"
    IFS=$'\t' read -r label rate p50 p99 sent kept cpu < <(ingest_run "files $files" "m$run-" "$files" "$bytes")
    # The target is set for the files-off run of the usual body; the others are reported beside it.
    verdict=""
    if [[ $label == "files off" && $bytes == 0 ]]; then
      verdict=$(awk -v r="$rate" -v n="$nginx_rate" \
        'BEGIN { print (r >= 0.5 * n ? "  (target 0.50: met)" : "  (target 0.50: NOT MET)") }')
    fi
    lost="none lost"
    if ((kept < sent)); then
      lost="$((sent - kept)) LOST"
      status=1
    fi
    awk -v l="$label" -v r="$rate" -v n="$nginx_rate" -v a="$p50" -v b="$p99" -v s="$sent" \
      -v k="$kept" -v v="$verdict" -v x="$lost" -v c="$cpu" 'BEGIN {
      printf "relay POST data2solbraneUrl, %-9s %10.0f requests/s  %.2f of nginx%s\n", l ":", r, r / n, v
      printf "    latency p50 %s, p99 %s; relay processor time %s us a request\n", a, b, c
      printf "    %d answered, %d stored%s (%s)\n", s, k, (l ~ /on/ ? " and written to the four URL files" : ""), x
    }'
  done
done
exit "$status"
