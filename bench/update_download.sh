#!/usr/bin/env bash
# update::download of 256 MiB from the loopback TLS server against curl -o then
# sha256sum from the same server, in one run; ratio and peak memory.
set -euo pipefail
BIN=${BENCH_BIN:?run through bench/run.sh}
"$BIN/bench_update_download" "${VINTREL_BENCH_UPDATE_MIB:-256}"
