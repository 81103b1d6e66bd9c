#!/usr/bin/env bash
# Diagnostics: five 4 MiB logs analysed against `grep -i -E` of the 13 built-in
# patterns over the same files; redactText of a 20 MB report against `sed -E`
# with the mask's main expressions; and the peak memory of analysing five
# 4 MiB logs of empty lines only. Best of 3 each, warm cache.
set -euo pipefail
BIN=${BENCH_BIN:?run through bench/run.sh}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/vintrel-bench-diag.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

best_of_3() {  # command...; prints the best wall time in seconds
  local best="" start end t
  for _ in 1 2 3; do
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
  done
  echo "$best"
}

"$BIN/bench_diagnostics" make-logs "$WORK/logs" 0
"$BIN/bench_diagnostics" make-logs "$WORK/empty" 1
"$BIN/bench_diagnostics" make-report "$WORK/report.txt"
"$BIN/bench_diagnostics" patterns >"$WORK/patterns.txt"
cat "$WORK"/logs/* "$WORK/report.txt" >/dev/null

read -r ours findings _ < <("$BIN/bench_diagnostics" analyse "$WORK/logs" 3)
grep_t=$(best_of_3 grep -i -E -c -f "$WORK/patterns.txt" "$WORK"/logs/RagePluginHook.log "$WORK"/logs/ScriptHookV.log \
  "$WORK"/logs/ScriptHookVDotNet.log "$WORK"/logs/asiloader.log "$WORK"/logs/ELS.log)
printf 'vintrel analysis of 5 x 4 MiB logs: %.3f s (%s findings)\n' "$ours" "$findings"
printf 'grep -i -E (13 patterns):            %.3f s\n' "$grep_t"
printf 'ratio (vintrel / grep): %.2f\n' "$(echo "$ours / $grep_t" | bc -l)"

read -r masked _ < <("$BIN/bench_diagnostics" redact "$WORK/report.txt" 3)
sed_t=$(best_of_3 sed -E \
  -e 's#([A-Za-z]:[\\/]+(Users|Documents and Settings)[\\/]+)[^\\/"<>|:*?]+#\1<user>#Ig' \
  -e 's/[A-Za-z0-9._+-]+@[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+/<email>/g' \
  -e 's/eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}/<token>/g' \
  -e 's/\b[0-9a-fA-F]{32,}\b/<secret>/g' \
  -e 's/(password|token|secret)[ \t]*[=:][ \t]*[^ \t",;<>&]+/\1=<secret>/Ig' \
  "$WORK/report.txt")
printf 'vintrel redactText of 20 MB: %.3f s\n' "$masked"
printf 'sed -E (mask expressions):  %.3f s\n' "$sed_t"
printf 'ratio (vintrel / sed): %.2f\n' "$(echo "$masked / $sed_t" | bc -l)"

read -r _ _ peak < <("$BIN/bench_diagnostics" analyse "$WORK/empty" 1)
printf 'peak memory, 5 x 4 MiB logs of empty lines: %.1f MB\n' "$(echo "$peak / 1024" | bc -l)"
