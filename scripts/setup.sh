#!/usr/bin/env bash
# Installs the Debian packages the relay and its tests need. Safe to run again: it installs
# only what is missing and refreshes the package lists only when it has to install.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config
  # libraries
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libfmt-dev libssl-dev
  zlib1g-dev libzip-dev libsqlite3-dev libcurl4-openssl-dev ca-certificates
  # unit tests and tools
  googletest libgtest-dev libgmock-dev libbenchmark-dev clang-format clang-tidy tzdata jq
  # black-box tests
  python3 python3-pytest python3-requests curl procps openssl
  # the API document: its validator and the browser that loads the viewer
  python3-swagger-spec-validator chromium
  # driving that browser through its debugging protocol
  python3-websocket
  # real peers started by the tests
  influxdb prometheus
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$package")
  fi
done

# npm fetches the viewer's static files (web/package.json). A node that brings its own npm is
# used as it is; Debian's npm is installed only when there is no npm command at all.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

if ((${#missing[@]} > 0)); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The tests start their own InfluxDB and Prometheus on free ports; the packaged services are not
# needed, and are stopped if their installation started them.
for service in influxdb prometheus; do
  [[ " ${missing[*]} " == *" $service "* ]] || continue
  if [[ -d /run/systemd/system ]]; then
    systemctl disable --now "$service" >/dev/null 2>&1 || true
  else
    service "$service" stop >/dev/null 2>&1 || true
  fi
done

# The viewer's files, embedded into the binary at build time: fetched again when missing or
# when the lock file changed since they were.
web=$(cd "$(dirname "$0")/.." && pwd)/web
if [[ ! -d $web/node_modules/swagger-ui-dist ]] ||
   [[ $web/package-lock.json -nt $web/node_modules/swagger-ui-dist ]]; then
  echo "Fetching the viewer's files (npm ci --prefix web)"
  # No install scripts: the package needs none (its dependency's only reports the download).
  npm ci --prefix "$web" --ignore-scripts --no-audit --no-fund
  touch "$web/node_modules/swagger-ui-dist"
fi
