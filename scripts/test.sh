#!/usr/bin/env bash
# Configures, builds and runs every test suite. Exits non-zero on any failure.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${VELLUMO_BUILD_DIR:-$root/build}"
jobs="${VELLUMO_JOBS:-$(nproc)}"

# The suites are built even in a folder first configured for installing only.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${VELLUMO_BUILD_TYPE:-Release}" -DBUILD_TESTING=ON >/dev/null
# The build type-checks and builds the front end too, so its suites below run on that build.
cmake --build "$build" -j "$jobs"

# The suites share no display, port or folder, so they run side by side, each into its own log:
# CTest for the C++ (the shell's own window test among its cases), the front end's unit tests and
# its page tests in Chromium, and the real app window driven through WebDriver. Every X server is
# a private one and every server listens on a free loopback port.
logs="$build/test-logs"
rm -rf "$logs"
mkdir -p "$logs"
export VELLUMO_BUILD_DIR="$build"

declare -A phase_of started
# A phase still running when the script is stopped goes with it.
trap 'for p in "${!phase_of[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT
phase() {
  local name=$1
  shift
  ("$@") >"$logs/$name.log" 2>&1 &
  phase_of[$!]=$name
  started[$name]=$SECONDS
  echo "test: $name started (log: $logs/$name.log)"
}

phase ctest ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
phase frontend bash -c 'cd "$1" && npm run --silent test:built' _ "$root/shell/frontend"
phase window "$root/tools/testsupport/window/run_under_xvfb.sh" node --test "$root/shell/tests/window/"

# Each phase's output in one piece as it ends, never interleaved with the others'.
failed=()
summary=()
while [ ${#phase_of[@]} -gt 0 ]; do
  status=0
  wait -n -p pid "${!phase_of[@]}" || status=$?
  name=${phase_of[$pid]}
  unset "phase_of[$pid]"
  took=$((SECONDS - started[$name]))
  if [ "$status" -eq 0 ]; then verdict=passed; else verdict="FAILED (exit $status)"; failed+=("$name"); fi
  echo "=== test: $name $verdict after ${took}s ==="
  cat "$logs/$name.log"
  echo "=== test: end of $name ==="
  summary+=("$name: $verdict after ${took}s")
done

printf 'test: %s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "test: failed: ${failed[*]}" >&2
  exit 1
fi
echo "test: all suites passed"
