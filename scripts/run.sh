#!/usr/bin/env bash
# Installs what is missing, builds the Release program and runs it.
# Arguments are passed to the program (for example --headless --defaults FILE).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVI_TESTS=OFF -DTAVI_BENCH=ON >/dev/null
cmake --build build --target tavisource tavisource-bench
exec build/bin/tavisource "$@"
