#!/usr/bin/env bash
# Builds the relay and its unit tests with the undefined-behaviour sanitizer and warnings as
# errors into build-ubsan/ and runs the unit tests and the black-box tests against that build.
# Any report ends the process that made it and fails the run. Arguments are passed to pytest
# (for example -k ingest).
set -euo pipefail
cd "$(dirname "$0")/.."

# The sanitizer's checks defeat GCC's flow analysis: it then reports values in Boost's headers as
# maybe used uninitialised where they are not, so that one warning is left to the normal build.
flags="-fsanitize=undefined,float-cast-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer"
flags+=" -Wno-maybe-uninitialized"
scripts/build.sh build-ubsan "-DCMAKE_CXX_FLAGS=$flags" -DSOLBRANE_WERROR=ON

echo "== unit tests (undefined-behaviour sanitizer)"
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-ubsan --output-on-failure -j "$(nproc)"

echo "== black-box tests (undefined-behaviour sanitizer)"
# Reports of the relay's processes go to files there: the harness fails the test that made one,
# and a report left by a process that outlived its test fails the run below.
reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan \
  SOLBRANE_SANITIZER_REPORTS=$reports SOLBRANE_BINARY=$PWD/build-ubsan/src/solbrane \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/blackbox "$@"
if compgen -G "$reports/ubsan*" >/dev/null; then
  echo "undefined-behaviour sanitizer reports:"
  cat "$reports"/ubsan*
  exit 1
fi
