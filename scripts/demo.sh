#!/usr/bin/env bash
# Installs the dependencies, builds norvex-cli and runs it on the bundled demo volume.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVEX_BUILD_TESTS=OFF
cmake --build build -j"$(nproc)"
