#!/usr/bin/env bash
# Builds Velquin (Release) and starts it. Arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

build=build-release
./scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=Release -DVELQUIN_BUILD_TESTS=OFF
exec "$build/Velquin/App/velquin" "$@"
