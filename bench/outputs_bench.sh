#!/usr/bin/env bash
# Outputs benchmark, all on loopback in one run: posts ~600-byte URL results with wrk
# (bench/ingest_post.lua) with (a) the outputs off, (b) Elasticsearch alone, (c) Splunk HEC alone,
# (d) InfluxDB 1.x alone against a real influxd, (e) InfluxDB 2.x alone and (f) Elasticsearch,
# Splunk and one InfluxDB together (the relay has one InfluxDB version at a time), beside nginx
# answering a fixed 200 to the same posts. Elasticsearch, Splunk and InfluxDB 2.x go to
# bench/outputs_sink, which answers at once and counts the records it receives. After each run
# it lets the relay drain (until the peers' counts stop moving, BENCH_DRAIN seconds at most) and
# compares the results wrk saw answered with those the peer received and with the relay's own
# counters (GET /api/outputs; "n/a" when the binary has no such route). Then (g): the resident
# memory and service-log growth of a burst with Elasticsearch, Splunk and InfluxDB 2.x pointed
# at peers that accept and never answer, after one request time-out, and after those peers go
# away and the queues empty.
# Settings from the environment: BENCH_DURATION (10s), BENCH_CONNECTIONS (64), BENCH_THREADS (2),
# BENCH_WARMUP (2s), BENCH_DRAIN (30, seconds), BENCH_NAMES (5000 names per wrk thread; 0 for
# a new name every post), BENCH_BURST (5s, the run of (g)),
# BENCH_ALL_INFLUX (2.x: which InfluxDB (f) uses, 1.x or 2.x), SOLBRANE_BUILD_DIR (build-bench),
# SOLBRANE_BINARY (a relay binary to measure instead of building one), SOLBRANE_INFLUXD.
set -euo pipefail
cd "$(dirname "$0")/.."

# Names each wrk thread cycles through: a relay sees the same checks again and again, and a
# name never seen before is a new series for InfluxDB, far dearer than a new point.
names=${BENCH_NAMES:-5000}
burst=${BENCH_BURST:-5s}
all_influx=${BENCH_ALL_INFLUX:-2.x}
influxd_bin=${SOLBRANE_INFLUXD:-/usr/bin/influxd}
[[ -x $influxd_bin ]] || {
  echo "$influxd_bin is missing: install the Debian package influxdb" >&2
  exit 1
}
[[ $all_influx == 1.x || $all_influx == 2.x ]] || {
  echo "BENCH_ALL_INFLUX is 1.x or 2.x" >&2
  exit 1
}

# shellcheck source=bench/lib.sh
source bench/lib.sh

build_sink

influx_pid=""
outputs_cleanup() {
  stop "$influx_pid"
  cleanup
}
trap outputs_cleanup EXIT

# A real InfluxDB 1.x, authentication off, everything under $work/influx.
start_influxd() {
  local root="$work/influx" rpc
  mkdir -p "$root"
  rpc=$(free_port)
  influx_port=$(free_port)
  cat >"$root/influxd.conf" <<EOF
reporting-disabled = true
bind-address = "127.0.0.1:$rpc"
[meta]
  dir = "$root/meta"
[data]
  dir = "$root/data"
  wal-dir = "$root/wal"
  query-log-enabled = false
[monitor]
  store-enabled = false
[continuous_queries]
  enabled = false
[http]
  enabled = true
  bind-address = "127.0.0.1:$influx_port"
  auth-enabled = false
  log-enabled = false
[logging]
  level = "error"
  suppress-logo = true
EOF
  "$influxd_bin" -config "$root/influxd.conf" </dev/null >"$root/influxd.out" 2>&1 &
  influx_pid=$!
  influx="http://127.0.0.1:$influx_port"
  wait_for "$influx/ping"
}

influx_query() {  # database statement
  curl -sf --max-time 30 -G "$influx/query" --data-urlencode "db=$1" --data-urlencode "q=$2"
}

# One sink per output, so that each output has delivery bounds of its own, as with real peers.
start_sink es
es_port=$sink_started
start_sink splunk
sp_port=$sink_started
start_sink v2
v2_port=$sink_started
live_sinks=${#sink_pids[@]}
sink="http://127.0.0.1:$es_port"
wait_for "$sink/counts"
start_influxd
start_relay on
token=$(login)
auth="Authorization: Bearer $token"
route="$relay/solbrane/data2solbraneUrl"
log_dir="$work/relay/log"

# The relay's counters as one JSON object, or nothing when the route does not answer 200.
api_outputs() {
  local code
  code=$(curl -s --max-time 10 -o "$work/api.json" -w '%{http_code}' -H "$auth" \
    "$relay/api/outputs" || true)
  if [[ $code == 200 ]]; then cat "$work/api.json"; fi
}

# Results (not records) received by each output's peer so far, as "output=count" words.
# The sink's records are two per URL result; influxd holds one urlResponseTime point per result.
received() {  # influx-db
  local es sp v2 points=0
  es=$(curl -sf --max-time 10 "http://127.0.0.1:$es_port/counts")
  sp=$(curl -sf --max-time 10 "http://127.0.0.1:$sp_port/counts")
  v2=$(curl -sf --max-time 10 "http://127.0.0.1:$v2_port/counts")
  if [[ -n $1 ]]; then
    points=$(influx_query "$1" 'SELECT count(responseTime) FROM urlResponseTime' |
      python3 -c 'import json, sys
r = json.load(sys.stdin)["results"][0]
print(sum(v[1] for s in r.get("series", []) for v in s["values"]))')
  fi
  python3 - "$es" "$sp" "$v2" "$points" <<'PY'
import json, sys
es, sp, v2 = (json.loads(a) for a in sys.argv[1:4])
print(f"elasticsearch={es['bulk']['records'] // 2} splunk={sp['hec']['records'] // 2} "
      f"influxdb2={v2['v2']['records'] // 2} influxdb1={sys.argv[4]} "
      f"req_elasticsearch={es['bulk']['requests']} req_splunk={sp['hec']['requests']} "
      f"req_influxdb2={v2['v2']['requests']} req_influxdb1=n/a")
PY
}

word() {  # name "name=value name=value ..."
  local w
  for w in $2; do
    [[ $w == "$1="* ]] && {
      echo "${w#*=}"
      return
    }
  done
  echo 0
}

rss_kb() {
  awk '/^VmRSS/ { print $2 }' "/proc/$relay_pid/status"
}
log_bytes() {  # the service log and its rotated copies
  cat "$log_dir"/* 2>/dev/null | wc -c
}

# Waits until the received counts of the outputs reach the answered count or stop moving for
# 2 s, BENCH_DRAIN seconds at most; prints the last counts.
drain() {  # answered influx-db outputs...
  drain_answered=$1
  drain_db=$2
  drain_outputs=("${@:3}")
  drain_until drain_read drain_done
}
drain_read() {
  received "$drain_db"
}
drain_done() {  # counts
  local out
  for out in "${drain_outputs[@]}"; do
    (($(word "$out" "$1") - $(word "$out" "$base") >= drain_answered)) || return 1
  done
}

rows_ingest=()
rows_output=()

# One measured phase: pushes the settings, posts for BENCH_DURATION, drains, and records a row
# for the ingestion table and one per output for the delivery table.
phase() {  # label tag influx-db outputs...
  local label=$1 tag=$2 db=$3
  shift 3
  push "$(settings_for "$tag")"
  sleep 1  # the index and database creation the push starts
  base=$(received "$db")
  local api_before api_after ticks peer_ticks log0 out
  api_before=$(api_outputs)
  log0=$(log_bytes)
  ticks=$(cpu_ticks "$relay_pid")
  # influxd shares the cores: what it used tells whether it held the relay back.
  peer_ticks=$(cpu_ticks "$influx_pid")
  out=$(wrk -t "$threads" -c "$connections" --timeout 5s -d "$duration" --latency -H "$auth" \
    -s bench/ingest_post.lua "$route" -- "$tag" /solbrane/data2solbraneUrl "$names")
  local rate sent p99 non2xx bad
  rate=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
  sent=$(awk '/requests in/ { print $1 }' <<<"$out")
  p99=$(awk '$1 == "99%" { print $2 }' <<<"$out")
  non2xx=$(awk '/Non-2xx/ { print $NF }' <<<"$out")
  bad=$(grep -E 'Non-2xx|Socket errors' <<<"$out" | sed -E 's/^ +//' | tr '\n' ';' || true)
  local answered=$((sent - ${non2xx:-0}))
  local now
  now=$(drain "$answered" "$db" "$@")
  ticks=$(($(cpu_ticks "$relay_pid") - ticks))
  peer_ticks=$(($(cpu_ticks "$influx_pid") - peer_ticks))
  api_after=$(api_outputs)
  local cpu peer_cpu
  cpu=$(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" -v s="$answered" \
    'BEGIN { printf "%.1f", t / hz * 1e6 / s }')
  peer_cpu=$(awk -v t="$peer_ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.1f", t / hz }')
  rows_ingest+=("$label|$rate|$p99|$answered|$cpu|$peer_cpu|$((($(log_bytes) - log0) / 1024))|${bad:-}")
  for out in "$@"; do
    local got=$(($(word "$out" "$now") - $(word "$out" "$base")))
    local reqs=n/a
    [[ $(word "req_$out" "$now") == n/a ]] ||
      reqs=$(($(word "req_$out" "$now") - $(word "req_$out" "$base")))
    rows_output+=("$label|$out|$answered|$got|$((answered - got))|$reqs|$(
      api_delta "$out" "$api_before" "$api_after")")
  done
}

# The relay's counters of one output over the phase: "dropped|failed|delivered|requests|
# batches|largest", or n/a in each when the route did not answer.
api_delta() {  # output before after
  if [[ -z $2 || -z $3 ]]; then
    echo "n/a|n/a|n/a|n/a|n/a|n/a"
    return
  fi
  python3 - "$@" <<'PY'
import json, sys
name, before, after = sys.argv[1], json.loads(sys.argv[2]), json.loads(sys.argv[3])
b, a = before.get(name, {}), after.get(name, {})
def delta(key):
    return str(a[key] - b.get(key, 0)) if key in a else "n/a"
print("|".join([delta("dropped"), delta("failed"), delta("delivered"), delta("requests"),
                delta("batches"), str(a.get("largestBatch", "n/a"))]))
PY
}

settings_for() {  # phase tag
  case $1 in
    a) settings - - off - "" ;;
    b) settings "$es_port" - off - "" ;;
    c) settings - "$sp_port" off - "" ;;
    d) settings - - 1.x "$influx_port" bench_d ;;
    e) settings - - 2.x "$v2_port" "" ;;
    f)
      if [[ $all_influx == 1.x ]]; then
        settings "$es_port" "$sp_port" 1.x "$influx_port" bench_f
      else
        settings "$es_port" "$sp_port" 2.x "$v2_port" ""
      fi
      ;;
  esac
}
# The relay creates the database on the push; created here too so that counting never fails.
influx_query "" 'CREATE DATABASE bench_d' >/dev/null
influx_query "" 'CREATE DATABASE bench_f' >/dev/null

echo "wrk: $threads threads, $connections connections, $duration per run; drain up to" \
  "${drain_limit}s; relay $(basename "${SOLBRANE_BINARY:-$binary}")"

# The reference takes the very requests the relay takes: same bodies, headers and connections.
nginx_post="http://127.0.0.1:$nginx_port/solbrane/data2solbraneUrl"
wrk -t "$threads" -c "$connections" --timeout 5s -d "$warmup" -H "$auth" \
  -s bench/ingest_post.lua "$nginx_post" -- w /solbrane/data2solbraneUrl "$names" >/dev/null
nginx_out=$(wrk_run --latency -H "$auth" -s bench/ingest_post.lua "$nginx_post" -- n /solbrane/data2solbraneUrl "$names")
nginx_rate=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$nginx_out")
nginx_p99=$(awk '$1 == "99%" { print $2 }' <<<"$nginx_out")
# The sink must not be what limits the outputs: its own rate on the same POSTs, for scale.
sink_rate=$(wrk_run -H "$auth" -s bench/ingest_post.lua "$sink/solbrane/data2solbraneUrl" -- s /solbrane/data2solbraneUrl "$names" |
  awk '/^Requests\/sec:/ { print $2 }')

push "$(settings_for a)"
wrk -t "$threads" -c "$connections" --timeout 5s -d "$warmup" -H "$auth" \
  -s bench/ingest_post.lua "$route" -- w /solbrane/data2solbraneUrl "$names" >/dev/null

phase "(a) outputs off" a ""
phase "(b) elastic" b "" elasticsearch
phase "(c) splunk" c "" splunk
phase "(d) influx 1.x" d bench_d influxdb1
phase "(e) influx 2.x" e "" influxdb2
if [[ $all_influx == 1.x ]]; then
  phase "(f) all on" f bench_f elasticsearch splunk influxdb1
else
  phase "(f) all on" f "" elasticsearch splunk influxdb2
fi

# (g) Peers that accept and never answer: one each for Elasticsearch, Splunk and InfluxDB 2.x,
# so that each fills its own delivery bounds.
start_sink dead-es --dead
dead_es=$sink_started
start_sink dead-sp --dead
dead_sp=$sink_started
start_sink dead-v2 --dead
dead_v2=$sink_started
dead_pids=("${sink_pids[@]:live_sinks}")
push "$(settings "$dead_es" "$dead_sp" 2.x "$dead_v2" "")"
sleep 1
g_rss0=$(rss_kb)
g_log0=$(log_bytes)
g_cur0=$(wc -c <"$log_dir/solbrane.log")
g_api0=$(api_outputs)
wrk -t "$threads" -c "$connections" --timeout 5s -d "$burst" -H "$auth" \
  -s bench/ingest_post.lua "$route" -- g /solbrane/data2solbraneUrl "$names" >"$work/burst.out" &
wrk_pid=$!
g_peak=$g_rss0
while kill -0 "$wrk_pid" 2>/dev/null; do
  r=$(rss_kb)
  ((r > g_peak)) && g_peak=$r
  sleep 0.2
done
wait "$wrk_pid" || true
g_rss1=$(rss_kb)
((g_rss1 > g_peak)) && g_peak=$g_rss1
g_log1=$(log_bytes)
g_sent=$(awk '/requests in/ { print $1 }' "$work/burst.out")
sleep 6  # the first deliveries in flight time out (5 s) and the next ones start
g_rss2=$(rss_kb)
g_log2=$(log_bytes)
# The hung peers go away: what is queued now fails at once on a closed port.
for pid in "${dead_pids[@]}"; do stop "$pid"; done
waited=0 still=0 last=""
while ((waited < drain_limit)); do
  sleep 1
  waited=$((waited + 1))
  now="$(log_bytes) $(api_outputs)"
  if [[ $now == "$last" ]]; then
    still=$((still + 1))
    ((still >= 3)) && break
  else
    still=0
  fi
  last=$now
done
g_rss3=$(rss_kb)
g_log3=$(log_bytes)
g_api3=$(api_outputs)

# Report.
printf '\nnginx return 200, same POSTs: %.0f requests/s, p99 %s\n' "$nginx_rate" "$nginx_p99"
printf 'outputs_sink, same POSTs:     %.0f requests/s (one request per result is what the relay sends)\n\n' \
  "$sink_rate"
{
  echo "phase|requests/s|of nginx|p99|answered|relay cpu us/result|influxd cpu s|log kB|wrk errors"
  for row in "${rows_ingest[@]}"; do
    IFS='|' read -r label rate p99 answered cpu peer_cpu logk bad <<<"$row"
    printf '%s|%.0f|%.2f|%s|%s|%s|%s|%s|%s\n' "$label" "$rate" \
      "$(awk -v r="$rate" -v n="$nginx_rate" 'BEGIN { print r / n }')" "$p99" "$answered" \
      "$cpu" "$peer_cpu" "$logk" "${bad:-none}"
  done
} | column -t -s '|'
echo
echo "results answered by the relay vs received by the peer (after draining);"
echo "dropped..largest are the relay's /api/outputs counters over the phase (n/a: no such route)"
{
  echo "phase|output|answered|received|missing|peer requests|dropped|failed|delivered|requests|batches|largest"
  printf '%s\n' "${rows_output[@]}"
} | column -t -s '|'
echo "The relay has one InfluxDB version at a time, so (f) uses $all_influx. A missing count below"
echo "zero is posts the relay answered after wrk stopped counting (at most one per connection)."
echo
printf '(g) hung peers for Elasticsearch, Splunk and InfluxDB 2.x, %s burst, %s results answered\n' \
  "$burst" "$g_sent"
printf '    relay RSS: before %s kB, peak during the burst %s kB, end of burst %s kB,\n' \
  "$g_rss0" "$g_peak" "$g_rss1"
printf '    6 s later %s kB, after the peers went away and the queues emptied %s kB\n' \
  "$g_rss2" "$g_rss3"
printf '    service log growth: %s kB in the burst, %s kB in the next 6 s, %s kB after (all: %s kB)\n' \
  $(((g_log1 - g_log0) / 1024)) $(((g_log2 - g_log1) / 1024)) $(((g_log3 - g_log2) / 1024)) \
  $(((g_log3 - g_log0) / 1024))
if [[ -n $g_api0 && -n $g_api3 ]]; then
  for out in elasticsearch splunk influxdb2; do
    IFS="|" read -r dr fa de rq _ <<<"$(api_delta "$out" "$g_api0" "$g_api3")"
    printf '    %s: dropped %s, failed %s, delivered %s, requests %s\n' "$out" "$dr" "$fa" "$de" "$rq"
  done
else
  echo "    relay counters: n/a (no /api/outputs)"
fi
echo "    most frequent service-log lines of the phase (digits as N; the current file only):"
from=$((g_cur0 + 1))
(($(wc -c <"$log_dir/solbrane.log") >= g_cur0)) || from=1  # rotated meanwhile
tail -c "+$from" "$log_dir/solbrane.log" |
  sed -E 's/^time="[^"]*" //; s/[0-9]+/N/g' | cut -c1-100 | sort | uniq -c | sort -rn |
  head -4 | sed 's/^/    /'
