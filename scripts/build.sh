#!/usr/bin/env bash
# Configures (quietly, showing the log only when it fails) and builds one build folder.
# Usage: scripts/build.sh <build folder> <cmake options...>
set -euo pipefail
cd "$(dirname "$0")/.."

build="$1"
shift
# A log of our own, never a fixed name in the shared temporary folder.
configure_log="$(mktemp -t velquin-configure.XXXXXX)"
if ! cmake -S . -B "$build" -G Ninja "$@" > "$configure_log" 2>&1; then
    cat "$configure_log"
    rm -f "$configure_log"
    exit 1
fi
rm -f "$configure_log"
cmake --build "$build"
