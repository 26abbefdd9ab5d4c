# shellcheck shell=bash
# Shared by the wrk benchmarks: installs wrk and nginx when missing, builds the relay, starts a
# plain-HTTP relay installation and a minimal nginx on free loopback ports, measures with wrk,
# and stops everything on exit. Settings from the environment: BENCH_DURATION (10s),
# BENCH_CONNECTIONS (64), BENCH_THREADS (2), BENCH_WARMUP (2s), BENCH_DRAIN (30, the longest wait
# for the outputs' peers, in seconds), SOLBRANE_BUILD_DIR (build-bench),
# SOLBRANE_BINARY (a relay binary to measure instead of building one, to compare two builds).
# Also here: the counting sink of the outputs (bench/outputs_sink.cpp) and the settings pushes.

duration=${BENCH_DURATION:-10s}
connections=${BENCH_CONNECTIONS:-64}
threads=${BENCH_THREADS:-2}
warmup=${BENCH_WARMUP:-2s}
drain_limit=${BENCH_DRAIN:-30}
dir=${SOLBRANE_BUILD_DIR:-build-bench}

missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || missing+=(nginx)
command -v curl >/dev/null || missing+=(curl)
if ((${#missing[@]} > 0)); then
  as_root=()
  [[ $(id -u) -eq 0 ]] || as_root=(sudo)
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

binary=${SOLBRANE_BINARY:-$dir/src/solbrane}
if [[ -z ${SOLBRANE_BINARY:-} ]]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSOLBRANE_BENCH=ON >/dev/null
  cmake --build "$dir" --target solbrane
fi

work=$(mktemp -d /tmp/solbrane-bench-XXXXXX)
relay_pid=""
nginx_pid=""
sink_pids=()

stop() {  # pid
  if [[ -n $1 ]] && kill -0 "$1" 2>/dev/null; then
    kill -TERM "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}
cleanup() {
  local pid
  for pid in "${sink_pids[@]}"; do stop "$pid"; done
  stop "$relay_pid"
  stop "$nginx_pid"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for() {  # url
  local _
  for _ in $(seq 200); do
    curl -s -o /dev/null --max-time 1 "$1" && return 0
    sleep 0.1
  done
  echo "no answer from $1" >&2
  return 1
}

# The relay: a plain HTTP installation of its own.
relay_port=$(free_port)
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
mkdir -p "$work/relay"
cp "$binary" "$work/relay/solbrane"
printf '{"PortAPI":"%s","adminPassword":"%s","adminORLPassword":"%s-orl"}\n' \
  "$relay_port" "$password" "$password" >"$work/relay/solbrane.json"
relay="http://127.0.0.1:$relay_port"

start_relay() {  # token cache: on|off
  local cache=(env -u SOLBRANE_TOKEN_CACHE)
  [[ $1 == on ]] || cache=(env SOLBRANE_TOKEN_CACHE=off)
  (cd "$work/relay" &&
    exec "${cache[@]}" SOLBRANE_SERVICE_BACKEND=builtin ./solbrane run >>"$work/relay.log" 2>&1) &
  relay_pid=$!
  wait_for "$relay/ping"
}

# nginx: its own prefix and configuration, nothing from the system's.
nginx_port=$(free_port)
mkdir -p "$work/nginx/logs" "$work/nginx/temp"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/temp/body;
  proxy_temp_path $work/nginx/temp/proxy;
  fastcgi_temp_path $work/nginx/temp/fastcgi;
  uwsgi_temp_path $work/nginx/temp/uwsgi;
  scgi_temp_path $work/nginx/temp/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { return 200 'ok'; }
    # Stands for an Elasticsearch that takes every bulk request at once.
    location ~ /_bulk\$ {
      default_type application/json;
      return 200 '{"took":1,"errors":false,"items":[]}';
    }
  }
}
EOF
"$nginx_bin" -p "$work/nginx" -e "$work/nginx/logs/error.log" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
wait_for "http://127.0.0.1:$nginx_port/"

# Prints the whole report of one wrk run of `duration`; fails on any error or non-2xx answer.
wrk_run() {  # wrk arguments...
  local out
  out=$(wrk -t "$threads" -c "$connections" --timeout 5s -d "$duration" "$@")
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then
    printf 'wrk %s reported failures:\n%s\n' "$*" "$out" >&2
    return 1
  fi
  printf '%s\n' "$out"
}

# Prints the requests per second of one wrk run after a warm-up.
measure() {  # url [header]
  local args=()
  [[ $# -lt 2 ]] || args+=(-H "$2")
  wrk -t "$threads" -c "$connections" --timeout 5s -d "$warmup" "${args[@]}" "$1" >/dev/null
  wrk_run "${args[@]}" "$1" | awk '/^Requests\/sec:/ { print $2 }'
}

login() {
  curl -sf --max-time 10 -H 'Content-Type: application/json' \
    -d "{\"username\":\"admin\",\"password\":\"$password\"}" "$relay/loginComponent" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["token"])'
}


# auth: the token header, set by the script after its login.
# shellcheck disable=SC2154
push() {  # settings JSON
  curl -sf --max-time 10 -o /dev/null -H "$auth" -d "$1" "$relay/setsetting"
}

# A full settings push: each output on or off, and both result-file switches. The push replaces
# every setting, so whatever it does not name is off.
settings() {  # elastic-port splunk-port influx-version(off|1.x|2.x) influx-port influx-db [files]
  local es=false sp=false inf=false files=${6:-false}
  [[ $1 == - ]] || es=true
  [[ $2 == - ]] || sp=true
  [[ $3 == off ]] || inf=true
  local index="" version=$3
  [[ $3 != 1.x ]] || index=$5
  [[ $3 != off ]] || version=1.x
  printf '{"send2CSVEnabled":"%s","send2JSONEnabled":"%s",' "$files" "$files"
  printf '"elasticEnabled":"%s","elasticServer":"127.0.0.1","elasticPort":"%s",' "$es" "$1"
  printf '"splunkEnabled":"%s","splunkCollectorServer":"127.0.0.1","splunkCollectorPort":"%s",' \
    "$sp" "$2"
  printf '"splunkAuthorizationToken":"bench-token",'
  printf '"influxDBEnabled":"%s","influxDBServer":"127.0.0.1","influxDBPort":"%s",' "$inf" "$4"
  printf '"influxDBVersion":"%s","influxDBIndex":"%s","influxDBUser":"","influxDBPwd":"",' \
    "$version" "$index"
  printf '"influxDBToken":"bench-token","influxDBOrg":"bench","influxDBBucket":"bench"}'
}

# The outputs' counting peer, built in the same folder as the relay (configured above unless a
# binary was given).
build_sink() {
  [[ -z ${SOLBRANE_BINARY:-} ]] ||
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSOLBRANE_BENCH=ON >/dev/null
  cmake --build "$dir" --target outputs_sink >/dev/null
  sink_bin=$dir/bench/outputs_sink
}

# Starts a sink (arguments: its options) and sets sink_started to its port; its pid goes to
# sink_pids. Not in a subshell: the sink ends with its parent process, and by itself after
# 15 minutes.
start_sink() {  # name [--dead]
  local port_file="$work/sink-$1.port"
  "$sink_bin" --lifetime 900 "${@:2}" >"$port_file" 2>"$work/sink-$1.err" &
  sink_pids+=($!)
  local _
  for _ in $(seq 100); do
    [[ -s $port_file ]] && break
    sleep 0.05
  done
  [[ -s $port_file ]] || {
    echo "outputs_sink did not start: $(cat "$work/sink-$1.err")" >&2
    return 1
  }
  # shellcheck disable=SC2034  # read by the caller
  sink_started=$(head -1 "$port_file")
}

# Runs the reading command every second until the check command holds for its output, the
# output stops moving for 2 s, or for drain_limit seconds at most; prints the last output.
drain_until() {  # read-command check-command
  local now last="" still=0 waited=0
  while :; do
    now=$($1)
    "$2" "$now" && break
    if [[ $now == "$last" ]]; then
      still=$((still + 1))
      ((still >= 2)) && break
    else
      still=0
    fi
    ((waited >= drain_limit)) && break
    last=$now
    sleep 1
    waited=$((waited + 1))
  done
  echo "$now"
}

# The processor time the given processes have used so far, in clock ticks (user and system,
# every thread).
cpu_ticks() {  # pid...
  local pid sum=0
  for pid in "$@"; do
    sum=$((sum + $(awk '{ print $14 + $15 }' "/proc/$pid/stat")))
  done
  echo "$sum"
}
