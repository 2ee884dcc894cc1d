#!/usr/bin/env bash
# Starts the desktop window under Qt's offscreen platform (no display needed), scans every
# drive of the image and saves a picture of the window.
# Usage: scripts/screenshot.sh [OUT.png] [IMAGE] [WIDTHxHEIGHT] [LANGUAGE_BASE] [DESTINATION]
#   with a DESTINATION folder: five pictures OUT-1-start.png .. OUT-5-undeleted.png of the
#   steps from the start to the photos restored there (ticked in the thumbnail view).
#   defaults: docs/window.png, the demo disk, 1100x700, English (10000; German 30000,
#   Hebrew 5000). A camera card for pictures: tests/fixtures/builders/photo_card.sh OUT.img
#   NORVEX_SEARCH_CONTENTS=1 ticks "Search file contents" before the scan.
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-docs/window.png}"
image="${2:-}"
size="${3:-1100x700}"
language="${4:-10000}"
destination="${5:-}"
build="${NORVEX_BUILD_DIR:-build}"
extra=()
if [ -n "${NORVEX_SEARCH_CONTENTS:-}" ]; then extra+=(--search-contents); fi
if [ ! -x "$build/app/norvex" ]; then
  bash scripts/install-deps.sh
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target norvex -j"$(nproc)"
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
if [ -z "$image" ]; then
  gunzip -c tests/fixtures/demo/demo-disk.img.gz >"$work/demo-disk.img"
  image="$work/demo-disk.img"
fi
mkdir -p "$(dirname "$out")"
# A settings folder of its own: the picture neither reads nor changes the user's settings.
if [ -n "$destination" ]; then
  mkdir -p "$destination"
  XDG_CONFIG_HOME="$work/config" QT_QPA_PLATFORM=offscreen "$build/app/norvex" --no-devices "${extra[@]}" \
    --screenshot "$out" --screenshot-steps "$destination" --screenshot-size "$size" --screenshot-language "$language" "$image"
  echo "Saved ${out%.png}-1-start.png .. ${out%.png}-5-undeleted.png"
  exit 0
fi
XDG_CONFIG_HOME="$work/config" QT_QPA_PLATFORM=offscreen "$build/app/norvex" --no-devices --scan-at-start "${extra[@]}" \
  --screenshot "$out" --screenshot-size "$size" --screenshot-language "$language" "$image"
echo "Saved $out"
