#!/usr/bin/env bash
# Load check of the outputs: three rounds of posts (wrk, 32 connections, BENCH_DURATION each,
# 8s by default) with the Elasticsearch and Splunk outputs on, sent to nginx (a fixed 200) and so
# kept busy past their per-peer bounds. After each round it prints the relay's resident memory
# and the size of its service log; at the end, the most frequent kinds of log line. Neither may
# grow with every request: memory settles, and dropped deliveries get a bounded number of lines.
# SOLBRANE_BINARY measures a given binary (see bench/lib.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
source bench/lib.sh

start_relay on
token=$(login)
auth="Authorization: Bearer $token"
curl -sf --max-time 10 -o /dev/null -H "$auth" \
  -d "{\"elasticEnabled\":\"true\",\"elasticServer\":\"127.0.0.1\",\"elasticPort\":\"$nginx_port\",
       \"splunkEnabled\":\"true\",\"splunkCollectorServer\":\"127.0.0.1\",
       \"splunkCollectorPort\":\"$nginx_port\"}" "$relay/setsetting"
log="$work/relay/log/solbrane.log"
for round in 1 2 3; do
  sent=$(wrk -t 2 -c 32 -d "${BENCH_DURATION:-8s}" -H "$auth" -s bench/ingest_post.lua \
    "$relay/solbrane/data2solbraneUrl" -- "r$round" | awk '/requests in/ { print $1 }')
  sleep 3
  printf 'round %d: %s posted; relay RSS %s kB; service log %s bytes (rotates at its size limit)\n' \
    "$round" "$sent" "$(awk '/VmRSS/ { print $2 }' "/proc/$relay_pid/status")" "$(wc -c <"$log")"
done
echo "most frequent lines of the current service log (digits as N):"
sed -E 's/^time="[^"]*" //; s/[0-9]+/N/g' "$log" | cut -c1-110 | sort | uniq -c | sort -rn | head -5
