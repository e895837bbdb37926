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

# clang-tidy over our own sources with the clang build's compile commands; any finding fails the
# run. A file built into several targets (the tests' shared main) is checked once: clang-tidy
# would check it again for every compile command that names it, which took most of the run. The
# header filter is anchored at the checkout, so that moc output under build/ is never checked.
mkdir -p build/tidy
python3 - build/clang/compile_commands.json build/tidy/compile_commands.json <<'PY'
import json, sys
first = {}
for entry in json.load(open(sys.argv[1])):
    first.setdefault(entry["file"], entry)
json.dump(list(first.values()), open(sys.argv[2], "w"), indent=1)
PY
ours="^$PWD/(src|tests|bench)/"
run-clang-tidy-14 -p build/tidy -quiet -j "$(nproc)" -header-filter="$ours" "$ours" 2>&1 |
  { grep -v -e '^clang-tidy-14 ' -e '^[0-9]* warnings generated\.$' || true; }
