#!/usr/bin/env bash
# Renders the application icon's PNG sizes from its SVG into data/icons/<size>/. The PNGs are
# committed; run this after changing the SVG (needs rsvg-convert from librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")/../data/icons"
for size in 16 24 32 48 64 128 256; do
  mkdir -p "$size"
  rsvg-convert -w "$size" -h "$size" example.talmora.Norvex.svg -o "$size/example.talmora.Norvex.png"
done
