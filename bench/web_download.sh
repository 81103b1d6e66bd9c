#!/usr/bin/env bash
# httpDownloadToFile of 1 GiB from the loopback TLS server against curl -o of
# the same address, in one run; ratio and peak memory.
set -euo pipefail
BIN=${BENCH_BIN:?run through bench/run.sh}
"$BIN/bench_web_download" "${VINTREL_BENCH_WEB_MIB:-1024}"
