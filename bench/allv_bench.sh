#!/usr/bin/env bash
# Measures GET /solbrane/data/allV, the route Zabbix polls, over 10,000 stored results of about
# 1 KB each (posted to the relay first), against a minimal nginx answering 'ok', with wrk, on
# loopback, in one run; then the cost of one call: wrk's mean latency on one connection, and the
# handler's own time from its trace timing lines over sequential calls. Settings from the
# environment: BENCH_RESULTS (10000), BENCH_CALLS (50 sequential calls for the handler time),
# and those of bench/lib.sh, except that BENCH_CONNECTIONS defaults to 8 here: each answer is
# about 10 MB, and Zabbix polls with one connection.
set -euo pipefail
cd "$(dirname "$0")/.."

export BENCH_CONNECTIONS=${BENCH_CONNECTIONS:-8}
results=${BENCH_RESULTS:-10000}
calls=${BENCH_CALLS:-50}

# shellcheck source=bench/lib.sh
source bench/lib.sh

start_relay on
token=$(login)
auth="Authorization: Bearer $token"

# The results, posted as probes post them: about 1 KB each, ASCII, names in order.
python3 - "$relay" "$token" "$results" <<'EOF'
import http.client, json, sys, time, urllib.parse
relay, token, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
url = urllib.parse.urlsplit(relay)
connection = http.client.HTTPConnection(url.hostname, url.port, timeout=30)
headers = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}
now = int(time.time() * 1000)
for i in range(count):
    result = {"name": f"check-{i:05d}", "last": "2026-12-15 10:00", "timestampEpoch": now,
              "status": "OK", "location": "Bench room", "value": 12.5, "ttl": "10000",
              "msg": ""}
    result["msg"] = "x" * (1024 - len(json.dumps(result, separators=(",", ":"))))
    connection.request("POST", "/solbrane/data2solbraneUrl",
                       body=json.dumps(result, separators=(",", ":")), headers=headers)
    answer = connection.getresponse()
    answer.read()
    if answer.status != 200:
        sys.exit(f"post {i}: status {answer.status}")
EOF

# The store task runs after each answer: wait until every result is stored.
for _ in $(seq 300); do
  stored=$(curl -sf --max-time 30 -H "$auth" "$relay/solbrane/data/allK" |
    python3 -c 'import json, sys; print(len(json.load(sys.stdin) or []))')
  [[ $stored -ge $results ]] && break
  sleep 0.2
done
bytes=$(curl -sf --max-time 30 -H "$auth" -o /dev/null -w '%{size_download}' \
  "$relay/solbrane/data/allV")
echo "stored results: $stored; allV answer: $bytes bytes"
[[ $stored -ge $results ]] || { echo "not every result was stored" >&2; exit 1; }

echo "wrk: $threads threads, $connections connections, $duration per run (after $warmup warm-up)"
nginx_rate=$(measure "http://127.0.0.1:$nginx_port/")
allv_rate=$(measure "$relay/solbrane/data/allV" "$auth")

# One connection, one request at a time: the latency is the cost of one call as Zabbix sees it.
one_latency=$(threads=1 connections=1 wrk_run -H "$auth" "$relay/solbrane/data/allV" |
  awk '$1 == "Latency" { print $2 }')

# The handler's own time, from its timing lines at trace level.
curl -sf --max-time 10 -o /dev/null -H "$auth" -H 'Content-Type: application/json' \
  -d '{"logLevel":"trace"}' "$relay/setsetting"
for _ in $(seq "$calls"); do
  curl -sf --max-time 30 -o /dev/null -H "$auth" "$relay/solbrane/data/allV"
done
handler_ms=$(python3 - "$work/relay/log/solbrane.log" <<'EOF'
import re, statistics, sys
units = {"h": 3.6e6, "m": 6e4, "s": 1e3, "ms": 1.0, "µs": 1e-3, "us": 1e-3, "ns": 1e-6}
def ms(text):
    return sum(float(n) * units[u] for n, u in re.findall(r"([\d.]+)(ms|µs|us|ns|h|m|s)", text))
times = [ms(m) for m in re.findall(r"==> handleGetAllValues took ([^\"\s]+)", open(sys.argv[1]).read())]
print(f"{statistics.median(times):.2f} (median of {len(times)}, min {min(times):.2f})")
EOF
)

awk -v n="$nginx_rate" -v a="$allv_rate" -v l="$one_latency" -v h="$handler_ms" 'BEGIN {
  printf "nginx return 200 (reference):        %10.0f requests/s\n", n
  printf "relay GET /solbrane/data/allV:       %10.1f requests/s  (%.4f of nginx)\n", a, a / n
  printf "one allV call, one connection (wrk): %10s mean latency\n", l
  printf "handleGetAllValues (timing lines):   %s ms\n", h
}'
