#!/usr/bin/env bash
# Runs the unit tests and the black-box tests on a build with the undefined-behaviour sanitizer;
# any report ends the process that made it and fails the run.
# Usage: scripts/test_sanitized.sh [--in DIR] [PYTEST ARGS...]
# Alone it builds the relay and its unit tests with the sanitizer and warnings as errors into
# build-ubsan/ first; with --in it tests the sanitizer build already in DIR (scripts/test.sh's
# build-test/, which adds clang-tidy). Other arguments are passed to pytest (for example
# -k ingest).
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ ${1:-} == --in ]]; then
  dir=$2
  shift 2
  if ! grep -qx 'SOLBRANE_UBSAN:BOOL=ON' "$dir/CMakeCache.txt" 2>/dev/null; then
    echo "$dir is not a build with the undefined-behaviour sanitizer (-DSOLBRANE_UBSAN=ON)" >&2
    exit 1
  fi
else
  dir=build-ubsan
  scripts/build.sh "$dir" -DSOLBRANE_UBSAN=ON -DSOLBRANE_WERROR=ON
fi

echo "== unit tests (undefined-behaviour sanitizer)"
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"

echo "== black-box tests (undefined-behaviour sanitizer)"
# Reports of the relay's processes go to files there: the harness fails the test that made one,
# and a report left by a process that outlived its test fails the run below.
reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan \
  SOLBRANE_SANITIZER_REPORTS=$reports SOLBRANE_BINARY=$(realpath "$dir/src/solbrane") \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/blackbox "$@"
if compgen -G "$reports/ubsan*" >/dev/null; then
  echo "undefined-behaviour sanitizer reports:"
  cat "$reports"/ubsan*
  exit 1
fi
