#!/usr/bin/env bash
# Puts ONNX Runtime headers and the shared library into .deps/onnxruntime/{include,lib}.
# Headers come from the next Debian release's -dev package, the runtime from the official build
# inside the onnxruntime-node npm tarball; both are checked against pinned digests.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
deps="$root/.deps"
dest="$deps/onnxruntime"

deb_version="1.21.0+dfsg-1"
deb_sha256_amd64="14f7d959d5deacbcf1504830d4189f91fc67382b399ed9ae9d3aa9c4050ced08"
npm_spec="onnxruntime-node@1.30.0"
npm_tgz_sha256="6e3390d6b783e7be946fad629292799da28d0b42f84856e50d2c1b0383291e75"
lib_sha256_x64="ffb75a925ba05e47b235bb66e3e3911714a80b328a9c9425539feb204aa32a23"

case "$(uname -m)" in
  x86_64) deb_arch=amd64; npm_arch=x64 ;;
  aarch64|arm64) deb_arch=arm64; npm_arch=arm64 ;;
  *) echo "setup: no ONNX Runtime build for $(uname -m)" >&2; exit 1 ;;
esac

fail() { echo "setup: $*" >&2; exit 1; }
sha256_of() { sha256sum "$1" | cut -d' ' -f1; }

if [ -f "$dest/.complete" ] && [ -f "$dest/lib/libonnxruntime.so.1" ] && [ -f "$dest/include/onnxruntime_cxx_api.h" ]; then
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"

# --- headers: private apt configuration, the system's own is never touched ---
mirror=""
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  uri=$(awk '/^URIs:/ {print $2}' "$f" | grep -v -- '-security' | head -n1 || true)
  if [ -n "$uri" ]; then mirror=$uri; break; fi
done
if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
  mirror=$(awk '$1 == "deb" && $0 !~ /security/ {for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' /etc/apt/sources.list)
fi
[ -n "$mirror" ] || fail "no Debian mirror found in the machine's apt sources"

aptdir="$deps/apt"
mkdir -p "$aptdir/state/lists/partial" "$aptdir/cache/archives/partial" "$aptdir/etc"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
echo "deb [arch=$deb_arch signed-by=$keyring] $mirror trixie main" > "$aptdir/etc/sources.list"
: > "$aptdir/state/status"
apt_opts=(
  -o "Dir::Etc::SourceList=$aptdir/etc/sources.list"
  -o "Dir::Etc::SourceParts=/dev/null"
  -o "Dir::State=$aptdir/state"
  -o "Dir::State::status=$aptdir/state/status"
  -o "Dir::Cache=$aptdir/cache"
  -o "APT::Architecture=$deb_arch"
  -o "Debug::NoLocking=1"
)
echo "setup: fetching libonnxruntime-dev $deb_version headers"
apt-get "${apt_opts[@]}" -qq update || fail "apt update of the private trixie source failed"
(cd "$work" && apt-get "${apt_opts[@]}" -qq download "libonnxruntime-dev:$deb_arch=$deb_version") \
  || fail "could not download libonnxruntime-dev $deb_version"
deb=$(ls "$work"/libonnxruntime-dev_*.deb)
if [ "$deb_arch" = amd64 ]; then
  got=$(sha256_of "$deb")
  [ "$got" = "$deb_sha256_amd64" ] || fail "libonnxruntime-dev checksum mismatch (got $got)"
fi
dpkg-deb -x "$deb" "$work/deb"
[ -d "$work/deb/usr/include/onnxruntime" ] || fail "libonnxruntime-dev has no usr/include/onnxruntime"

# --- runtime: the official build shipped in the npm package ---
echo "setup: fetching $npm_spec runtime"
(cd "$work" && npm pack --silent "$npm_spec" >/dev/null) || fail "npm pack $npm_spec failed"
tgz=$(ls "$work"/onnxruntime-node-*.tgz)
got=$(sha256_of "$tgz")
[ "$got" = "$npm_tgz_sha256" ] || fail "$npm_spec tarball checksum mismatch (got $got)"
mkdir -p "$work/npm"
tar -xzf "$tgz" -C "$work/npm" "package/bin/napi-v6/linux/$npm_arch/libonnxruntime.so.1"
lib="$work/npm/package/bin/napi-v6/linux/$npm_arch/libonnxruntime.so.1"
if [ "$npm_arch" = x64 ]; then
  got=$(sha256_of "$lib")
  [ "$got" = "$lib_sha256_x64" ] || fail "libonnxruntime.so.1 checksum mismatch (got $got)"
fi

rm -rf "$dest"
mkdir -p "$dest/include" "$dest/lib"
cp -a "$work/deb/usr/include/onnxruntime/." "$dest/include/"
install -m 0755 "$lib" "$dest/lib/libonnxruntime.so.1"
ln -sf libonnxruntime.so.1 "$dest/lib/libonnxruntime.so"
touch "$dest/.complete"
echo "setup: ONNX Runtime ready in $dest"
