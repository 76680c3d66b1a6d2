#!/usr/bin/env bash
# Configures, builds and runs every test suite. Exits non-zero on any failure.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${VELLUMO_BUILD_DIR:-$root/build}"
jobs="${VELLUMO_JOBS:-$(nproc)}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${VELLUMO_BUILD_TYPE:-Release}" >/dev/null
cmake --build "$build" -j "$jobs"
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 600)

# The front end's type check, build, unit tests and page tests in Chromium, then the real app
# window driven through WebDriver on a private X server (the shell's own window test runs in
# CTest above).
(cd "$root/shell/frontend" && VELLUMO_BUILD_DIR="$build" npm test --silent)
VELLUMO_BUILD_DIR="$build" "$root/tools/testsupport/window/run_under_xvfb.sh" node --test "$root/shell/tests/window/"
echo "test: all suites passed"
