#!/usr/bin/env bash
# Builds Velquin (Release) and starts it. Arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

build=build-release
if ! cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELQUIN_BUILD_TESTS=OFF \
        > /tmp/velquin-configure.log 2>&1; then
    cat /tmp/velquin-configure.log
    exit 1
fi
cmake --build "$build"
exec "$build/Velquin/App/velquin" "$@"
