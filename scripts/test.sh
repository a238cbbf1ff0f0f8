#!/usr/bin/env bash
# Builds Velquin with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test against
# real services started here. Extra arguments go to ctest (for example -L unit, -R TestStore).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh --tests

build=build-asan
./scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=Debug -DVELQUIN_SANITIZE=ON -DVELQUIN_BUILD_TESTS=ON

source scripts/services.sh
start_test_services
trap stop_test_services EXIT

ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@"
