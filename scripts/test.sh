#!/usr/bin/env bash
# Installs what is missing, builds with clang-tidy and warnings as errors into build-test/, and
# runs every test: formatting, unit tests (ctest) and the black-box tests (pytest against the
# built binary), then both test suites again on a build with the undefined-behaviour sanitizer
# (build-ubsan/, warnings as errors too).
# Arguments are passed to pytest (for example -k uninstall).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh build-test -DSOLBRANE_CLANG_TIDY=ON -DSOLBRANE_WERROR=ON

echo "== formatting"
cmake --build build-test --target format-check

echo "== unit tests"
ctest --test-dir build-test --output-on-failure -j "$(nproc)"

echo "== black-box tests"
SOLBRANE_BINARY=$PWD/build-test/src/solbrane /usr/bin/python3 -m pytest -q -p no:cacheprovider \
  tests/blackbox "$@"

scripts/test_sanitized.sh "$@"
