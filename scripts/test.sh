#!/usr/bin/env bash
# Builds Velquin with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test against
# real services started here. Extra arguments go to ctest (for example -L unit, -R TestStore).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh --tests

build=build-asan
# A log of our own, never a fixed name in the shared temporary folder.
configure_log="$(mktemp -t velquin-configure.XXXXXX)"
if ! cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELQUIN_SANITIZE=ON -DVELQUIN_BUILD_TESTS=ON \
        > "$configure_log" 2>&1; then
    cat "$configure_log"
    rm -f "$configure_log"
    exit 1
fi
rm -f "$configure_log"
cmake --build "$build"

source scripts/services.sh
start_test_services
trap stop_test_services EXIT

ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@"
