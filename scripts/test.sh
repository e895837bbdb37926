#!/usr/bin/env bash
# Builds Orvalune and runs every test, in the plain build and under the sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --test
for preset in default asan; do
  cmake --preset "$preset" -DORVALUNE_TESTS=ON >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset" -LE recorded-sound
  # A test that measures recorded sound may miss now and then on a machine busy with other
  # work, and PipeWire in a virtual machine glitches a recording now and then; a test that
  # fails three times in a row fails for real. Every other test must pass the first time.
  ctest --preset "$preset" -L recorded-sound --repeat until-pass:3
done
# The clang build is only compiled, not tested, to keep CI short: it is there to catch what
# the second compiler warns about or rejects, and gcc's two runs already cover the behaviour.
cmake --preset clang >/dev/null
cmake --build --preset clang
