#!/usr/bin/env bash
# Builds the benchmarks (Release, no sanitizers) and runs each bench/<name>.sh,
# which times a Vintrel operation beside the tool a user would use instead,
# alternating both over several rounds (bench/robust.sh), and prints the
# median ratio against its aim. Usage: bench/run.sh [name ...]
# CMAKE_BUILD_PARALLEL_LEVEL sets the build's jobs (default: all cores);
# BENCH_CPUS (a taskset list such as "2-5") pins every run to those cores;
# BENCH_ROUNDS sets the rounds (at least 5). Exits non-zero when an aim is missed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
# The tools the benchmarks time Vintrel against, where a fresh machine lacks
# them (cp, sha256sum, grep and the like come with the system).
command -v rsync >/dev/null || {
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get install -y rsync >/dev/null
}
BUILD=${VINTREL_BENCH_BUILD:-build-bench}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVINTREL_TESTS=OFF -DVINTREL_BENCH=ON >/dev/null
cmake --build "$BUILD" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
export BENCH_BIN="$PWD/$BUILD/bin"
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for s in bench/*.sh; do
    case "$(basename "$s")" in run.sh | robust.sh) ;; *) names+=("$(basename "$s" .sh)") ;; esac
  done
fi
pin=()
if [ -n "${BENCH_CPUS:-}" ]; then pin=(taskset -c "$BENCH_CPUS"); fi
echo "$(nproc) cores; load average $(cut -d' ' -f1-3 /proc/loadavg)${BENCH_CPUS:+; pinned to cores $BENCH_CPUS}"
failed=()
for n in "${names[@]}"; do
  echo "== $n"
  "${pin[@]}" bash "bench/$n.sh" || failed+=("$n")
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "aims missed or runs failed in: ${failed[*]}"
  exit 1
fi
