#!/usr/bin/env bash
# Installs what is missing and runs every test on one build: the relay and its unit tests are
# built once into build-test/ with clang-tidy, warnings as errors and the undefined-behaviour
# sanitizer together; a real Zabbix is started (tests/zabbix/zabbix_env.sh); then the formatting
# is checked and the unit tests (ctest) and the black-box tests (pytest against the built binary)
# run on that build, where any sanitizer report fails the run (scripts/test_sanitized.sh --in).
# Last, a few black-box tests (a login, ingestion, TLS, an output) run against the plain release
# binary that scripts/run.sh builds into build/, so that the binary users run is tested too.
# Arguments are passed to the full black-box run's pytest (for example -k uninstall).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh build-test -DSOLBRANE_CLANG_TIDY=ON -DSOLBRANE_WERROR=ON -DSOLBRANE_UBSAN=ON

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

# The viewer's browser test must run here, not skip: chromium comes with scripts/setup.sh.
export SOLBRANE_BROWSER_REQUIRED=1
# So must the Prometheus tests (promtool and a real server, package prometheus).
export SOLBRANE_PROMETHEUS_REQUIRED=1
scripts/test_sanitized.sh --in build-test "$@"

echo "== smoke tests of the release binary"
scripts/build.sh --target solbrane
SOLBRANE_BINARY=$PWD/build/src/solbrane /usr/bin/python3 -m pytest -q -p no:cacheprovider \
  tests/blackbox/test_api_auth.py::test_each_login_issues_tokens_of_its_lifetime_with_a_cookie \
  tests/blackbox/test_ingest.py::test_each_kind_is_stored_and_written_to_its_files \
  tests/blackbox/test_tls.py::test_handshake_serves_http11 \
  tests/blackbox/test_connectors.py::test_a_push_creates_the_influxdb_database
