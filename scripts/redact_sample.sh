#!/usr/bin/env bash
# The main job: builds the processor if needed and redacts samples/street.png with the bundled
# test models, writing <build>/sample/street_blurred.png. Extra JSON members for the request's
# "settings" may be given as the first argument, e.g. '{"detection": {"targets": ["face", "plate"]}}'.
# VELLUMO_PROCESSOR names an already built processor to use instead of building one.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${VELLUMO_BUILD_DIR:-$root/build}"
settings="${1:-{\}}"

processor="${VELLUMO_PROCESSOR:-}"
if [ -z "$processor" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target VellumoProcessor -j "${VELLUMO_JOBS:-$(nproc)}" >/dev/null
  processor="$build/processor/VellumoProcessor"
fi

json_text() { printf '%s' "$1" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g'; }
input="$root/samples/street.png"
output="$build/sample/street_blurred.png"
request=$(printf '{"operation": "redact_image", "input_path": "%s", "output_path": "%s", "force_reprocess": true, "settings": %s}' \
  "$(json_text "$input")" "$(json_text "$output")" "$settings")

"$processor" --request - <<<"$request"
