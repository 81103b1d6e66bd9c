#!/usr/bin/env bash
# Builds the benchmarks (Release, no sanitizers) and runs each bench/<name>.sh,
# which times a Vintrel operation beside the tool a user would use instead and
# prints the ratio. Usage: bench/run.sh [name ...]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
BUILD=${VINTREL_BENCH_BUILD:-build-bench}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVINTREL_TESTS=OFF -DVINTREL_BENCH=ON >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
export BENCH_BIN="$PWD/$BUILD/bin"
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for s in bench/*.sh; do [ "$(basename "$s")" = run.sh ] || names+=("$(basename "$s" .sh)"); done
fi
for n in "${names[@]}"; do
  echo "== $n"
  bash "bench/$n.sh"
done
