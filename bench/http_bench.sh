#!/usr/bin/env bash
# Measures the relay's GET /uptime (token cache on, then off) against a minimal nginx answering
# 'ok', with wrk, on loopback, in one run. Settings from the environment:
#   BENCH_DURATION (10s), BENCH_CONNECTIONS (64), BENCH_THREADS (2), BENCH_WARMUP (2s),
#   SOLBRANE_BUILD_DIR (build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${BENCH_DURATION:-10s}
connections=${BENCH_CONNECTIONS:-64}
threads=${BENCH_THREADS:-2}
warmup=${BENCH_WARMUP:-2s}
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

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSOLBRANE_BENCH=ON >/dev/null
cmake --build "$dir" --target solbrane

work=$(mktemp -d /tmp/solbrane-http-bench-XXXXXX)
relay_pid=""
nginx_pid=""

stop() {  # pid
  if [[ -n $1 ]] && kill -0 "$1" 2>/dev/null; then
    kill -TERM "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}
cleanup() {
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
cp "$dir/src/solbrane" "$work/relay/"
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
  }
}
EOF
"$nginx_bin" -p "$work/nginx" -e "$work/nginx/logs/error.log" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
wait_for "http://127.0.0.1:$nginx_port/"

# Prints the requests per second of one wrk run; fails on any error or non-2xx answer.
measure() {  # url [header]
  local args=(-t "$threads" -c "$connections" --timeout 5s)
  [[ $# -lt 2 ]] || args+=(-H "$2")
  wrk "${args[@]}" -d "$warmup" "$1" >/dev/null
  local out
  out=$(wrk "${args[@]}" -d "$duration" "$1")
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then
    printf 'wrk on %s reported failures:\n%s\n' "$1" "$out" >&2
    return 1
  fi
  awk '/^Requests\/sec:/ { print $2 }' <<<"$out"
}

login() {
  curl -sf --max-time 10 -H 'Content-Type: application/json' \
    -d "{\"username\":\"admin\",\"password\":\"$password\"}" "$relay/loginComponent" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["token"])'
}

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
