#!/usr/bin/env bash
# Installs the dependencies, builds norvex-cli and runs it on the bundled demo volume: lists the
# deleted files it finds, then restores them all, with their former folders, into a folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVEX_BUILD_TESTS=OFF
cmake --build build --target norvex-cli -j"$(nproc)"
have_display=""
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  have_display=1
  cmake --build build --target norvex -j"$(nproc)"
fi

cli=build/cli/norvex-cli
work="${NORVEX_DEMO_DIR:-${TMPDIR:-/tmp}/norvex-demo}"
image="$work/demo-disk.img"
recovered="$work/recovered"
mkdir -p "$work"
rm -rf "$recovered"
# The committed image stays untouched: the demo works on an unpacked copy.
gunzip -c tests/fixtures/demo/demo-disk.img.gz >"$image"

echo
echo "== The drives of $image (one per partition)"
"$cli" drives "$image"
echo
echo "== Deleted files found"
"$cli" scan "$image"
echo
# Both partitions hold the same folders, so each drive gets a folder of its own.
for drive in C D; do
  echo "== Restoring the deleted files of drive $drive: into $recovered/$drive"
  "$cli" undelete --drive "$drive" --to "$recovered/$drive" --keep-folders "$image"
  echo
done
echo "== Restored files (C = the FAT32 partition, D = the NTFS partition)"
(cd "$recovered" && find . -type f | sort)
echo
echo "The restored files are in $recovered"
if [ -n "$have_display" ]; then
  echo
  echo "== Opening the desktop window on $image"
  build/app/norvex --no-devices "$image"
fi
