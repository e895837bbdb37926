#!/usr/bin/env bash
# Builds Orvalune and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake --preset default -DORVALUNE_TESTS=OFF -DORVALUNE_BENCH=OFF >/dev/null
cmake --build --preset default --target orvalune
exec build/default/src/app/orvalune "$@"
