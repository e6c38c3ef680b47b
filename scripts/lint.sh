#!/usr/bin/env bash
# Checks the naming convention (.clang-tidy: readability-identifier-naming) over every translation
# unit of the release build: the service, its tests and the benchmarks. The fuzz targets are built
# only by the fuzz preset and are not in that compilation database.
#   scripts/lint.sh            configures the release preset in build/lint (no precompiled headers)
# Needs clang-tidy 16 (scripts/setup.sh --lint). Exits non-zero when any name breaks the rules.
set -euo pipefail
cd "$(dirname "$0")/.."

tidy=${CLANG_TIDY:-clang-tidy-16}
runner=${RUN_CLANG_TIDY:-run-clang-tidy-16}
for tool in "$tidy" "$runner"; do
  command -v "$tool" >/dev/null || {
    echo "lint.sh: $tool is missing: run scripts/setup.sh --lint" >&2
    exit 1
  }
done

# A configuration of its own, without precompiled headers: clang cannot read GCC's, and the
# compilation database would point it at them. Configuring is enough; nothing is built.
cmake --preset release -B build/lint -DTALVORA_PRECOMPILE=OFF >/dev/null

# The database lists g++'s options; clang does not know some of GCC's warning names.
"$runner" -clang-tidy-binary "$(command -v "$tidy")" -p build/lint -j "${LINT_JOBS:-$(nproc)}" \
  -quiet -extra-arg=-Wno-unknown-warning-option "$PWD/(internal|cmd|tests|bench)/"
