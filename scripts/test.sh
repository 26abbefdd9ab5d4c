#!/usr/bin/env bash
# Installs what is missing, builds with clang-tidy and warnings as errors into build-test/, starts
# a real Zabbix (tests/zabbix/zabbix_env.sh), and runs every test: formatting, unit tests (ctest)
# and the black-box tests (pytest against the built binary), then both test suites again on a
# build with the undefined-behaviour sanitizer (build-ubsan/, warnings as errors too).
# Arguments are passed to pytest (for example -k uninstall).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh build-test -DSOLBRANE_CLANG_TIDY=ON -DSOLBRANE_WERROR=ON

# A real Zabbix 6.0 on 127.0.0.1 for tests/blackbox/test_zabbix_real.py, which then must find it
# (SOLBRANE_ZABBIX=off leaves it out and lets those tests skip). One this run started is stopped
# at the end; one that was already running is left as it was.
if [[ ${SOLBRANE_ZABBIX:-on} != off ]]; then
  echo "== real Zabbix"
  if ! tests/zabbix/zabbix_env.sh status; then
    trap 'tests/zabbix/zabbix_env.sh stop' EXIT
  fi
  tests/zabbix/zabbix_env.sh
  export SOLBRANE_ZABBIX_REQUIRED=1
fi

echo "== formatting"
cmake --build build-test --target format-check

echo "== unit tests"
ctest --test-dir build-test --output-on-failure -j "$(nproc)"

echo "== black-box tests"
# The viewer's browser test must run here, not skip: chromium comes with scripts/setup.sh.
export SOLBRANE_BROWSER_REQUIRED=1
# So must the Prometheus tests (promtool and a real server, package prometheus).
export SOLBRANE_PROMETHEUS_REQUIRED=1
SOLBRANE_BINARY=$PWD/build-test/src/solbrane /usr/bin/python3 -m pytest -q -p no:cacheprovider \
  tests/blackbox "$@"

scripts/test_sanitized.sh "$@"
