#!/usr/bin/env bash
# Installs what is missing, builds, and runs one launch of the demo app.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target launcher demo_app
exec "$build/stage/bin/launcher" "$@"
