#!/usr/bin/env bash
# Builds Orvalune and runs every test, in the plain build and under the sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --test
for preset in default asan; do
  cmake --preset "$preset" -DORVALUNE_TESTS=ON >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
