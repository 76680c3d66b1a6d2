#!/usr/bin/env bash
# The main job: builds the processor if needed, then runs the sample request from the top folder,
# which redacts samples/street.png with the bundled test models into samples/street_blurred.png.
# VELLUMO_PROCESSOR names an already built processor to use instead of building one.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${VELLUMO_BUILD_DIR:-$root/build}"

processor="${VELLUMO_PROCESSOR:-}"
if [ -z "$processor" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target VellumoProcessor -j "${VELLUMO_JOBS:-$(nproc)}" >/dev/null
  processor="$build/processor/VellumoProcessor"
fi

cd "$root"
exec "$processor" --request samples/redact_sample.json
