#!/usr/bin/env bash
# Builds both programs and runs them on their built-in defaults.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
build=${BUILD_DIR:-build-release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF >/dev/null
cmake --build "$build"

# The programs do not stream yet: this runs what exists (both start and end cleanly).
echo "demo: running VantorelleHost and VantorelleController (start-up only for now)"
"$build/host/VantorelleHost"
"$build/controller/VantorelleController"
echo "demo: both programs ended cleanly"
