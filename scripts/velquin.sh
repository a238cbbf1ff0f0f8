#!/usr/bin/env bash
# Builds Velquin (Release) and starts it. Arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

build=build-release
# A log of our own, never a fixed name in the shared temporary folder.
configure_log="$(mktemp -t velquin-configure.XXXXXX)"
if ! cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELQUIN_BUILD_TESTS=OFF \
        > "$configure_log" 2>&1; then
    cat "$configure_log"
    rm -f "$configure_log"
    exit 1
fi
rm -f "$configure_log"
cmake --build "$build"
exec "$build/Velquin/App/velquin" "$@"
