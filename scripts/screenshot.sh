#!/usr/bin/env bash
# Starts the desktop window on the demo disk under Qt's offscreen platform (no display
# needed), scans both partitions and saves a picture of the window.
# Usage: scripts/screenshot.sh [OUT.png]   (default: docs/window.png)
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-docs/window.png}"
build="${NORVEX_BUILD_DIR:-build}"
if [ ! -x "$build/app/norvex" ]; then
  bash scripts/install-deps.sh
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target norvex -j"$(nproc)"
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
gunzip -c tests/fixtures/demo/demo-disk.img.gz >"$work/demo-disk.img"
mkdir -p "$(dirname "$out")"
QT_QPA_PLATFORM=offscreen "$build/app/norvex" --no-devices --scan-at-start --screenshot "$out" "$work/demo-disk.img"
echo "Saved $out"
