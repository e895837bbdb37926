#!/usr/bin/env bash
# Builds Orvalune and runs every test, in the plain build and under the sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --test
for preset in default asan; do
  cmake --preset "$preset" -DORVALUNE_TESTS=ON >/dev/null
  cmake --build --preset "$preset"
  # A test that measures recorded sound may miss once on a machine busy with other work; a
  # second failure is a real one.
  ctest --preset "$preset" --repeat until-pass:2
done
