#!/usr/bin/env bash
# Builds the program and runs it; arguments go to the program (the game's
# folder, default.xbe or disc image, and --settings).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target vlk
# No window until the presentation is part of the program: start-up, the boot
# and the game's entry run headless.
export VLK_RENDERER="${VLK_RENDERER:-none}"
exec build/vlk "$@"
