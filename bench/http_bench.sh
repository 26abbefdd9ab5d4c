#!/usr/bin/env bash
# Measures the relay's GET /uptime (token cache on, then off) against a minimal nginx answering
# 'ok', with wrk, on loopback, in one run. Settings from the environment:
#   BENCH_DURATION (10s), BENCH_CONNECTIONS (64), BENCH_THREADS (2), BENCH_WARMUP (2s),
#   SOLBRANE_BUILD_DIR (build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=bench/lib.sh
source bench/lib.sh

start_relay on
token=$(login)
auth="Authorization: Bearer $token"
curl -sf --max-time 10 -o /dev/null -H "$auth" "$relay/uptime"

echo "wrk: $threads threads, $connections connections, $duration per run (after $warmup warm-up)"
nginx_rate=$(measure "http://127.0.0.1:$nginx_port/")
cached_rate=$(measure "$relay/uptime" "$auth")

stop "$relay_pid"
start_relay off
curl -sf --max-time 10 -o /dev/null -H "$auth" "$relay/uptime"
uncached_rate=$(measure "$relay/uptime" "$auth")

awk -v n="$nginx_rate" -v c="$cached_rate" -v u="$uncached_rate" 'BEGIN {
  printf "nginx return 200 (reference):   %10.0f requests/s\n", n
  printf "relay /uptime, token cache on:  %10.0f requests/s  %.2f of nginx (target 0.60: %s)\n",
         c, c / n, (c >= 0.6 * n ? "met" : "NOT MET")
  printf "relay /uptime, token cache off: %10.0f requests/s  %.2f of nginx\n", u, u / n
}'
