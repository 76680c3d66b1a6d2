#!/usr/bin/env bash
# Runs a command on a private X server: Xvfb picks a free display itself (-displayfd), so any
# number of these run side by side under `ctest -j`. The web view's sandbox cannot start as root
# (CI) and has no GPU here; both are switched off in the environment of the test, never by the
# app. The command's exit status is the script's.
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: $0 command [args...]" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vellumo-xvfb.XXXXXX")
xvfb_pid=
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
display=
read -r -t 30 display <"$work/display" || true
if [ -z "$display" ]; then
  echo "run_under_xvfb: Xvfb did not start" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi

mkdir -m 0700 "$work/runtime"
export DISPLAY=":$display"
export GDK_BACKEND=x11
export NO_AT_BRIDGE=1
export XDG_RUNTIME_DIR="$work/runtime"
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
export WEBKIT_DISABLE_COMPOSITING_MODE=1
# No session bus here: GTK's settings (the file dialog saves its own on closing) stay in memory
# instead of a D-Bus launch being tried for every write, which held up the app's exit under load.
export GSETTINGS_BACKEND=memory
unset WAYLAND_DISPLAY

status=0
"$@" || status=$?
exit "$status"
