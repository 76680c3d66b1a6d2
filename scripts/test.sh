#!/usr/bin/env bash
# Configures, builds and runs every test suite. Exits non-zero on any failure.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${VELLUMO_BUILD_DIR:-$root/build}"
jobs="${VELLUMO_JOBS:-$(nproc)}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs"
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 600)

if [ -f "$root/shell/frontend/package.json" ]; then
  (cd "$root/shell/frontend" && npm test --silent)
fi
echo "test: all suites passed"
