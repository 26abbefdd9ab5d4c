#!/usr/bin/env bash
# Cost per result, all on loopback in one run: nginx answering a fixed 200 (the reference), the
# relay with outputs and files off, with both file switches on, with each output alone to the
# counting sink (bench/outputs_sink), with Elasticsearch pointed at nginx, optionally Fluent Bit
# (HTTP input to its es output to the sink), and the relay and nginx taking 8 KB and 64 KB
# bodies. Every row posts bench/ingest_post.lua's result with wrk; the rows run in BENCH_ROUNDS
# rounds, each in another order (the large bodies in rounds of their own, after the others), and
# each row prints its rate, its rate over nginx's of the same
# round and body, its p99, the server's processor time per answered result (from /proc, nginx's
# workers or the relay's or Fluent Bit's process; the sink's is not counted) and, for the rows
# with a counting peer, the results answered and never received. The end is a table of medians
# to paste into bench/README.md and the goal checks, each PASS or MISS.
# Exits 0 on MISS (it is a measurement); non-zero only on a broken run (wrk errors or non-2xx
# answers, a server not answering).
# Settings from the environment: BENCH_DURATION (10s), BENCH_ROUNDS (3), BENCH_CONNECTIONS (64),
# BENCH_THREADS (2), BENCH_WARMUP (2s), BENCH_DRAIN (30, seconds), BENCH_NAMES (5000),
# BENCH_ROWS (all; e.g. "off es" for those and nginx),
# SOLBRANE_BUILD_DIR (build-bench), SOLBRANE_BINARY, SOLBRANE_FLUENT_BIT (a fluent-bit binary;
# without it, the relay's figures alone).
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${BENCH_ROUNDS:-3}
# Names each wrk thread cycles through, as probes repeat their checks.
names=${BENCH_NAMES:-5000}
fluent_bit=${SOLBRANE_FLUENT_BIT:-}
if [[ -n $fluent_bit && ! -x $fluent_bit ]]; then
  echo "SOLBRANE_FLUENT_BIT=$fluent_bit is not an executable" >&2
  exit 1
fi
[[ $rounds =~ ^[1-9][0-9]*$ ]] || {
  echo "BENCH_ROUNDS is a number of rounds" >&2
  exit 1
}

# The rows in the first round's order (row_body and row_settings below give their bodies and the
# relay's settings).
all_rows=(nginx off files es splunk influx2 influx1 es-nginx fluent-bit nginx-8k off-8k nginx-64k
  off-64k)
# BENCH_ROWS: a few rows by name, each with the nginx row of its body size beside it.
wanted=" ${BENCH_ROWS:-${all_rows[*]}} nginx "
[[ $wanted != *" off-8k "* ]] || wanted+="nginx-8k "
[[ $wanted != *" off-64k "* ]] || wanted+="nginx-64k "
[[ -n $fluent_bit ]] || wanted=${wanted/ fluent-bit / }
for row in $wanted; do
  [[ " ${all_rows[*]} " == *" $row "* ]] || {
    echo "BENCH_ROWS: no row $row (rows: ${all_rows[*]})" >&2
    exit 1
  }
done
rows=()
for row in "${all_rows[@]}"; do
  [[ $wanted != *" $row "* ]] || rows+=("$row")
done

# shellcheck source=bench/lib.sh
source bench/lib.sh
build_sink

fb_pid=""
cost_cleanup() {
  stop "$fb_pid"
  cleanup
}
trap cost_cleanup EXIT

# One sink for every output: only one is on at a time, and each row counts its own difference.
start_sink all
sink_port=$sink_started
sink="http://127.0.0.1:$sink_port"
wait_for "$sink/counts"
start_relay on
token=$(login)
auth="Authorization: Bearer $token"
route=/solbrane/data2solbraneUrl

# Fluent Bit with the settings of a plain HTTP-in, es-out set-up, its es output to the sink.
# setpriv: it ends with this script even if the script is killed outright.
if [[ -n $fluent_bit ]]; then
  fb_port=$(free_port)
  cat >"$work/fluent-bit.conf" <<EOF
[SERVICE]
    Flush        1
    Log_Level    error
[INPUT]
    Name         http
    Listen       127.0.0.1
    Port         $fb_port
[OUTPUT]
    Name         es
    Match        *
    Host         127.0.0.1
    Port         $sink_port
    Index        bench
    Suppress_Type_Name On
    Workers      2
EOF
  setpriv --pdeathsig TERM -- "$fluent_bit" -c "$work/fluent-bit.conf" \
    </dev/null >"$work/fluent-bit.log" 2>&1 &
  fb_pid=$!
  wait_for "http://127.0.0.1:$fb_port/"
fi

nginx_pids() {  # the master and its workers, one a line
  echo "$nginx_pid"
  pgrep -P "$nginx_pid"
}

# The records of one kind the sink has received so far.
sink_records() {  # kind
  curl -sf --max-time 10 "$sink/counts" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)[sys.argv[1]]["records"])' "$1"
}

# The results the relay counts as delivered to Elasticsearch (GET /api/outputs), or nothing
# when the binary has no such route.
relay_delivered() {
  local code
  code=$(curl -s --max-time 10 -o "$work/api.json" -w '%{http_code}' -H "$auth" \
    "$relay/api/outputs" || true)
  [[ $code == 200 ]] || return 0
  python3 -c 'import json, sys; print(json.load(sys.stdin)["elasticsearch"]["delivered"])' \
    <"$work/api.json"
}

# What a row's peer has received so far, in results: the sink's records over the records each
# result makes (the relay sends two per URL result, Fluent Bit one per post), or the relay's own
# delivered count; empty when nothing counts the row's deliveries.
received() {  # row
  local records
  case $1 in
    es | fluent-bit) records=$(sink_records bulk) ;;
    splunk) records=$(sink_records hec) ;;
    influx2) records=$(sink_records v2) ;;
    influx1) records=$(sink_records v1) ;;
    es-nginx)
      relay_delivered
      return
      ;;
    *) return 0 ;;
  esac
  [[ $1 == fluent-bit ]] || records=$((records / 2))
  echo "$records"
}

# Waits until what the row's peer received reaches the target (without one: forever) or stops
# moving for 2 s, BENCH_DRAIN seconds at most; a row without a counting peer waits 1 s (the last
# commits and file lines). Prints the last count.
drain() {  # row [target]
  drain_row=$1
  drain_target=${2:-}
  if [[ -z $(received "$1") ]]; then
    sleep 1
    return 0
  fi
  drain_until drain_read drain_done
}
drain_read() {
  received "$drain_row"
}
drain_done() {  # count
  [[ -n $drain_target ]] && (($1 >= drain_target))
}

# Waits until the processes use less than 4 % of a core over half a second, BENCH_DRAIN
# seconds at most: the store's commits and the deliveries that trail a row belong to it, and
# must not be billed to the next.
idle_wait() {  # pid...
  local waited=0 before
  while ((waited < drain_limit * 2)); do
    before=$(cpu_ticks "$@")
    sleep 0.5
    (($(cpu_ticks "$@") - before <= idle_ticks)) && return 0
    waited=$((waited + 1))
  done
}
idle_ticks=$(($(getconf CLK_TCK) / 50))

row_settings() {  # row
  case $1 in
    off | off-8k | off-64k) settings - - off - "" ;;
    files) settings - - off - "" true ;;
    es) settings "$sink_port" - off - "" ;;
    splunk) settings - "$sink_port" off - "" ;;
    influx2) settings - - 2.x "$sink_port" "" ;;
    influx1) settings - - 1.x "$sink_port" bench ;;
    es-nginx) settings "$nginx_port" - off - "" ;;
  esac
}

row_body() {  # row
  case $1 in
    *-8k) echo 8192 ;;
    *-64k) echo 65536 ;;
    *) echo 0 ;;
  esac
}

# p99 as wrk prints it (12.34us, 5.67ms, 1.20s), in milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) n /= 1000
    else if (v ~ /ms$/) n = n
    else if (v ~ /m$/) n *= 60000
    else if (v ~ /s$/) n *= 1000
    printf "%.2f", n
  }'
}

results=$work/results.tsv
broken=0

# One measured row: the settings push, a warm-up, the drain of the warm-up, then wrk for
# BENCH_DURATION and the drain of its results; processor time is taken over the run and its
# drain, so that deliveries that trail the answers are counted. Every round posts the same
# names, so that the store holds each once, as with probes that repeat their checks; each body
# size has names of its own (a small result replacing a large one costs more than either).
measure_row() {  # round row
  local row=$2 url pids body
  body=$(row_body "$row")
  case $row in
    nginx*)
      url="http://127.0.0.1:$nginx_port$route"
      mapfile -t pids < <(nginx_pids)
      ;;
    fluent-bit)
      url="http://127.0.0.1:$fb_port/bench"
      pids=("$fb_pid")
      ;;
    *)
      url="$relay$route"
      pids=("$relay_pid")
      push "$(row_settings "$row")"
      sleep 1  # the index and database creation the push starts
      ;;
  esac
  local path=${url#http://127.0.0.1:*/}
  local script=(-H "$auth" -s bench/ingest_post.lua "$url" --)
  wrk -t "$threads" -c "$connections" --timeout 5s -d "$warmup" "${script[@]}" \
    "w$body" "/$path" "$names" "$body" >/dev/null
  local base ticks out servers=("$relay_pid")
  [[ -z $fb_pid ]] || servers+=("$fb_pid")
  base=$(drain "$row")
  idle_wait "${servers[@]}"
  ticks=$(cpu_ticks "${pids[@]}")
  out=$(wrk -t "$threads" -c "$connections" --timeout 5s -d "$duration" --latency \
    "${script[@]}" "r$body" "/$path" "$names" "$body")
  local rate sent p99 non2xx bad
  rate=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
  sent=$(awk '/requests in/ { print $1 }' <<<"$out")
  p99=$(to_ms "$(awk '$1 == "99%" { print $2 }' <<<"$out")")
  non2xx=$(awk '/Non-2xx/ { print $NF }' <<<"$out")
  bad=$(grep -E 'Non-2xx|Socket errors' <<<"$out" | sed -E 's/^ +//' | tr '\n' ';' || true)
  [[ -z $bad ]] || broken=1
  local answered=$((sent - ${non2xx:-0})) now drops=n/a extra="" cpu
  now=$(drain "$row" $((base + answered)))
  idle_wait "${pids[@]}"
  ticks=$(($(cpu_ticks "${pids[@]}") - ticks))
  # The server also answers the posts in flight when wrk stops counting (one a connection at
  # most) and delivers them: what arrives beyond wrk's count is shown, not set against drops.
  if [[ -n $now ]]; then
    drops=$((answered - (now - base)))
    ((drops >= 0)) || {
      extra=" ($((-drops)) more received than wrk counted)"
      drops=0
    }
  fi
  cpu=$(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" -v s="$answered" \
    'BEGIN { printf "%.1f", (s > 0 ? t / hz * 1e6 / s : 0) }')
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$row" "$rate" "$p99" "$answered" "$cpu" \
    "$drops" "${bad:-}" >>"$results"
  printf '  %-10s %9.0f requests/s  p99 %8s ms  %9s answered  %7s us/result  drops %s%s%s\n' \
    "$row" "$rate" "$p99" "$answered" "$cpu" "$drops" "$extra" "${bad:+  WRK ERRORS: $bad}"
}

echo "wrk: $threads threads, $connections connections, $duration per row after $warmup warm-up;" \
  "$rounds rounds; drain up to ${drain_limit}s; relay $binary"
if [[ -n $fluent_bit ]]; then
  echo "Fluent Bit: $fluent_bit ($("$fluent_bit" --version 2>/dev/null | head -1))"
else
  echo "Fluent Bit: not measured (SOLBRANE_FLUENT_BIT unset): the relay's figures alone"
fi
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
: >"$results"
# The large bodies come after every round of the others: once the store holds their results,
# a ~600-byte post costs the relay two to three times the processor time it did before.
small=() large=()
for row in "${rows[@]}"; do
  if [[ $(row_body "$row") == 0 ]]; then small+=("$row"); else large+=("$row"); fi
done
rounds_of() {  # label rows...
  local label=$1 round i shift_by list=("${@:2}")
  local count=${#list[@]}
  ((count > 0)) || return 0
  for ((round = 1; round <= rounds; round++)); do
    # Each round starts a further part of the way down the rows, so that no row is always the
    # one that runs after the same other.
    shift_by=$(((round - 1) * count / rounds))
    echo "round $round$label"
    for ((i = 0; i < count; i++)); do
      measure_row "$round" "${list[(i + shift_by) % count]}"
    done
  done
}
rounds_of "" "${small[@]}"
rounds_of ", large bodies" "${large[@]}"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

# The summary: medians over the rounds, each rate over nginx's of its own round and body.
python3 - "$results" <<'PY'
import statistics, sys
from collections import defaultdict

rows = defaultdict(dict)  # row -> round -> (rate, p99, answered, cpu, drops)
order = []
for line in open(sys.argv[1], encoding="utf-8"):
    rnd, row, rate, p99, answered, cpu, drops, _ = line.rstrip("\n").split("\t")
    if row not in order:
        order.append(row)
    rows[row][rnd] = (float(rate), float(p99), int(answered), float(cpu),
                      None if drops == "n/a" else int(drops))

def reference(row):
    return "nginx" + row[row.index("-"):] if row.endswith(("-8k", "-64k")) else "nginx"

def ratios(row):
    ref = rows[reference(row)]
    return [rows[row][r][0] / ref[r][0] for r in rows[row] if r in ref and ref[r][0] > 0]

def median(row, field):
    return statistics.median(v[field] for v in rows[row].values())

labels = {
    "nginx": "nginx, fixed 200 (reference)",
    "off": "relay, outputs and files off",
    "files": "relay, files on",
    "es": "relay, Elasticsearch on (sink)",
    "splunk": "relay, Splunk on (sink)",
    "influx2": "relay, InfluxDB 2.x on (sink)",
    "influx1": "relay, InfluxDB 1.x on (sink)",
    "es-nginx": "relay, Elasticsearch to nginx",
    "fluent-bit": "Fluent Bit, HTTP in -> es -> sink",
    "nginx-8k": "nginx, 8 KB bodies",
    "off-8k": "relay, 8 KB bodies, outputs off",
    "nginx-64k": "nginx, 64 KB bodies",
    "off-64k": "relay, 64 KB bodies, outputs off",
}
order.sort(key=list(labels).index)
print()
print("| row | requests/s | of nginx, median [range] | CPU µs/result, median [range] "
      "| p99 ms | drops |")
print("|---|---|---|---|---|---|")
for row in order:
    r = ratios(row)
    cpus = [v[3] for v in rows[row].values()]
    drops = [v[4] for v in rows[row].values() if v[4] is not None]
    print(f"| {labels[row]} | {median(row, 0):,.0f} | {statistics.median(r):.2f} "
          f"[{min(r):.2f}–{max(r):.2f}] | {statistics.median(cpus):.1f} "
          f"[{min(cpus):.1f}–{max(cpus):.1f}] | {median(row, 1):.2f} | "
          f"{', '.join(map(str, drops)) if drops else ''} |")
print("Drops: results wrk saw answered and the peer never received, one figure per round "
      "(Elasticsearch to nginx: by the relay's own delivered count).")

def verdict(ok):
    return "PASS" if ok else "MISS"

print("\nGoal checks (medians over the rounds):")
fb_cpu = median("fluent-bit", 3) if "fluent-bit" in rows else None
for row in ("es", "splunk", "influx2", "influx1"):
    if row not in rows:
        continue
    cpu, ratio = median(row, 3), statistics.median(ratios(row))
    drops = [v[4] for v in rows[row].values()]
    parts = [f"rate {ratio:.2f} of nginx (>= 0.60)", f"drops {max(drops)} (<= 0)"]
    ok = ratio >= 0.6 and max(drops) <= 0
    if fb_cpu is not None:
        parts.insert(0, f"CPU {cpu:.1f} us = {cpu / fb_cpu:.2f} of Fluent Bit's {fb_cpu:.1f} "
                        "(<= 0.70)")
        ok = ok and cpu <= 0.7 * fb_cpu
    else:
        parts.insert(0, f"CPU {cpu:.1f} us (no Fluent Bit to compare with)")
    print(f"(a) {labels[row]}: {verdict(ok)}: {'; '.join(parts)}")
for row, floor in (("off-8k", 0.6), ("off-64k", 0.4)):
    if row not in rows:
        continue
    ratio = statistics.median(ratios(row))
    p99, ref_p99 = median(row, 1), median(reference(row), 1)
    ok = ratio >= floor and p99 < 3 * ref_p99
    print(f"(b) {labels[row]}: {verdict(ok)}: rate {ratio:.2f} of nginx (>= {floor:.2f}); "
          f"p99 {p99:.2f} ms vs nginx's {ref_p99:.2f} ms (< 3x: {3 * ref_p99:.2f})")
if "off" in rows:
    ratio, cpu, ref_cpu = statistics.median(ratios("off")), median("off", 3), median("nginx", 3)
    ok = ratio >= 0.8 or cpu <= 1.5 * ref_cpu
    print(f"(c) {labels['off']}: {verdict(ok)}: rate {ratio:.2f} of nginx (>= 0.80) or CPU "
          f"{cpu:.1f} us = {cpu / ref_cpu:.2f} of nginx's {ref_cpu:.1f} (<= 1.50)")
PY

if ((broken)); then
  echo "wrk reported errors or non-2xx answers (above): the run is broken" >&2
  exit 1
fi
