#!/usr/bin/env bash
# Installs everything the build and the tests need. Safe to run again: each step checks first.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
deps="$root/.deps"

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

apt_packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates curl openssl
  libopencv-dev ffmpeg
  nlohmann-json3-dev libeigen3-dev libspdlog-dev libcli11-dev
  zlib1g-dev libwebp-dev liblcms2-dev
  libcurl4-openssl-dev libsodium-dev libssl-dev libarchive-dev libicu-dev libhowardhinnant-date-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-onnx python3-numpy python3-pil
  gir1.2-gst-rtsp-server-1.0 python3-gi gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly
  nodejs npm
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev xvfb webkit2gtk-driver xdotool
  libproxy-dev libproxy1-plugin-webkit gsettings-desktop-schemas
  chromium fonts-noto-color-emoji
  xdg-utils dbus-daemon
  minisign
  libpipewire-0.3-dev libspa-0.2-dev pipewire pipewire-bin wireplumber gstreamer1.0-pipewire
  # the web view's video player: H.264 parsing and decoding (h264parse, openh264dec), AAC (faad)
  gstreamer1.0-plugins-bad
  # sample videos nobody here made (packed B-frames, repeated frames left out) for the frame grid's tests
  opencv-doc
  # the install's menu entry is checked as desktop environments read it; the Debian package is
  # made with its library dependencies found by dpkg-shlibdeps
  desktop-file-utils dpkg-dev
  # the picture tests trace every file the processor creates
  strace
)

missing=()
for p in "${apt_packages[@]}"; do
  # nodejs from another repository may bundle npm; either way a working npm is what counts
  if [ "$p" = npm ] && command -v npm >/dev/null 2>&1; then continue; fi
  if [ "$p" = nodejs ] && command -v node >/dev/null 2>&1; then continue; fi
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

"$root/scripts/provision_onnxruntime.sh"

if [ -f "$root/shell/frontend/package.json" ]; then
  (cd "$root/shell/frontend" && { [ -d node_modules ] && npm ls --silent >/dev/null 2>&1 || npm ci --no-audit --no-fund; })
fi

echo "setup: done"
