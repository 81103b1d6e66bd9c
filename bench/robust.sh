# Shared by the bench/*.sh scripts (sourced, not run): times Vintrel beside a
# reference the way a busy machine still gives a fair answer.
#
#   robust_compare LABEL OP AIM OURS REF [DROP_OURS] [DROP_REF]
#       Runs OURS and REF (shell functions or commands that print their time
#       in seconds as the last line of their output) over BENCH_ROUNDS rounds
#       (at least 5), Vintrel first in odd rounds and the reference first in
#       even ones. Before each timed run the side's DROP function removes what
#       its previous run wrote, and `sync` puts every earlier write on the disk,
#       so that neither side pays for the other's dirty pages. Prints the
#       median ratio OURS / REF with its range, the medians of both sides and
#       the load average, and counts a miss when the median ratio does not
#       hold OP AIM (OP is "<=" or ">="; "-" with AIM "-": no aim, shown only).
#       Leaves the two medians in ROBUST_OURS and ROBUST_REF.
#   robust_value LABEL OP AIM UNIT FN
#       The same for a figure of Vintrel's alone (a time, a share, a size):
#       FN prints the figure; median and range of BENCH_ROUNDS runs.
#   robust_check LABEL OP AIM VALUE [UNIT]
#       One figure measured elsewhere (a count, a peak) against its aim.
#   robust_steps LABEL UNIT AIM_LAST MAX_STEP N1:V1 N2:V2 ...
#       A figure at inputs growing 10x a step: prints each step's growth and
#       counts a miss when the last value exceeds AIM_LAST or a 10x step grows
#       the figure more than MAX_STEP times (linear is 10).
#   robust_timed CMD...       runs CMD after a sync, prints its wall time.
#   robust_warm PATH...       reads every file below the paths once.
#   robust_finish             prints the misses; exit status 1 when any.
#
# BENCH_ROUNDS sets the rounds (never fewer than 5).

BENCH_ROUNDS=${BENCH_ROUNDS:-5}
[ "$BENCH_ROUNDS" -ge 5 ] 2>/dev/null || BENCH_ROUNDS=5
BENCH_MISSED=()

robust_load() { cut -d' ' -f1-3 /proc/loadavg; }

robust_now() { date +%s.%N; }

robust_timed() {
  local t0 t1
  sync
  t0=$(robust_now)
  "$@" >/dev/null 2>&1
  t1=$(robust_now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", b - a }'
}

robust_warm() {
  local p
  for p in "$@"; do
    if [ -d "$p" ]; then find "$p" -type f -print0 | xargs -0 -r cat >/dev/null; else cat "$p" >/dev/null; fi
  done
}

# Median, lowest and highest of the numbers on stdin, one a line.
robust_stats() {
  sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) { print "nan nan nan"; exit }
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.4f %.4f %.4f\n", m, v[1], v[NR] }'
}

robust_holds() {  # value op aim -> status 0 when it holds ("-" holds always)
  awk -v v="$1" -v op="$2" -v a="$3" 'BEGIN { if (op == "-") exit 0; if (v == "nan") exit 1; exit !((op == "<=") ? v <= a : v >= a) }'
}

# One timed run of a side: its output dropped first, the disk settled.
robust_side() {  # drop run -> seconds
  local drop=$1 run=$2 out
  if [ -n "$drop" ]; then "$drop" >/dev/null 2>&1 || true; fi
  sync
  out=$("$run") || return 1
  printf '%s\n' "$out" | tail -n 1 | awk '{ print $1 }'
}

robust_compare() {
  local label=$1 op=$2 aim=$3 ours=$4 ref=$5 drop_ours=${6:-} drop_ref=${7:-}
  local load0 load1 round o r ratios="" os="" rs=""
  ROBUST_OURS=nan
  ROBUST_REF=nan
  load0=$(robust_load)
  for round in $(seq 1 "$BENCH_ROUNDS"); do
    if [ $((round % 2)) -eq 1 ]; then
      o=$(robust_side "$drop_ours" "$ours") || { BENCH_MISSED+=("$label: Vintrel's run failed"); return 0; }
      r=$(robust_side "$drop_ref" "$ref") || { BENCH_MISSED+=("$label: the reference failed"); return 0; }
    else
      r=$(robust_side "$drop_ref" "$ref") || { BENCH_MISSED+=("$label: the reference failed"); return 0; }
      o=$(robust_side "$drop_ours" "$ours") || { BENCH_MISSED+=("$label: Vintrel's run failed"); return 0; }
    fi
    os+="$o"$'\n'
    rs+="$r"$'\n'
    ratios+=$(awk -v a="$o" -v b="$r" 'BEGIN { printf "%.4f", (b > 0 ? a / b : 1e9) }')$'\n'
  done
  if [ -n "$drop_ours" ]; then "$drop_ours" >/dev/null 2>&1 || true; fi
  if [ -n "$drop_ref" ]; then "$drop_ref" >/dev/null 2>&1 || true; fi
  load1=$(robust_load)
  local rm rlo rhi om rfm verdict
  read -r rm rlo rhi < <(printf '%s' "$ratios" | robust_stats)
  read -r om _ _ < <(printf '%s' "$os" | robust_stats)
  read -r rfm _ _ < <(printf '%s' "$rs" | robust_stats)
  ROBUST_OURS=$om
  ROBUST_REF=$rfm
  if robust_holds "$rm" "$op" "$aim"; then verdict=met; else verdict=MISSED; BENCH_MISSED+=("$label: median $rm, aim $op $aim"); fi
  local aimtext="aim $op $aim: $verdict"
  [ "$op" != "-" ] || aimtext="no aim"
  printf '%s: ratio median %.2f (range %.2f-%.2f over %d rounds), %s\n' \
    "$label" "$rm" "$rlo" "$rhi" "$BENCH_ROUNDS" "$aimtext"
  printf '  medians: vintrel %.3f s, reference %.3f s; load average %s -> %s\n' "$om" "$rfm" "$load0" "$load1"
}

robust_value() {
  local label=$1 op=$2 aim=$3 unit=$4 fn=$5 load0 load1 vals="" v m lo hi verdict
  load0=$(robust_load)
  for _ in $(seq 1 "$BENCH_ROUNDS"); do
    sync
    v=$("$fn" | tail -n 1 | awk '{ print $1 }') || { BENCH_MISSED+=("$label: the run failed"); return 0; }
    vals+="$v"$'\n'
  done
  load1=$(robust_load)
  read -r m lo hi < <(printf '%s' "$vals" | robust_stats)
  if robust_holds "$m" "$op" "$aim"; then verdict=met; else verdict=MISSED; BENCH_MISSED+=("$label: median $m, aim $op $aim"); fi
  printf '%s: median %s %s (range %s-%s over %d rounds), aim %s %s: %s; load average %s -> %s\n' \
    "$label" "$m" "$unit" "$lo" "$hi" "$BENCH_ROUNDS" "$op" "$aim" "$verdict" "$load0" "$load1"
}

robust_check() {
  local label=$1 op=$2 aim=$3 value=$4 unit=${5:-} verdict
  if robust_holds "$value" "$op" "$aim"; then verdict=met; else verdict=MISSED; BENCH_MISSED+=("$label: $value, aim $op $aim"); fi
  printf '%s: %s%s, aim %s %s: %s; load average %s\n' "$label" "$value" "${unit:+ $unit}" "$op" "$aim" "$verdict" "$(robust_load)"
}

robust_steps() {
  local label=$1 unit=$2 aim_last=$3 max_step=$4 verdict=met prev_n="" prev_v="" step n v growth
  shift 4
  printf '%s:\n' "$label"
  for step in "$@"; do
    n=${step%%:*}
    v=${step#*:}
    if [ -n "$prev_v" ]; then
      growth=$(awk -v a="$prev_v" -v b="$v" 'BEGIN { printf "%.1f", (a > 0 ? b / a : 0) }')
      printf '  %8s: %10s %s   (x%s from %s)\n' "$n" "$v" "$unit" "$growth" "$prev_n"
      if ! robust_holds "$growth" "<=" "$max_step"; then
        verdict=MISSED
        BENCH_MISSED+=("$label: grew x$growth from $prev_n to $n, aim <= x$max_step")
      fi
    else
      printf '  %8s: %10s %s\n' "$n" "$v" "$unit"
    fi
    prev_n=$n
    prev_v=$v
  done
  if ! robust_holds "$prev_v" "<=" "$aim_last"; then
    verdict=MISSED
    BENCH_MISSED+=("$label: $prev_v $unit at $prev_n, aim <= $aim_last")
  fi
  printf '  aim: <= %s %s at %s, each 10x step <= x%s: %s; load average %s\n' "$aim_last" "$unit" "$prev_n" "$max_step" \
    "$verdict" "$(robust_load)"
}

robust_finish() {
  if [ ${#BENCH_MISSED[@]} -gt 0 ]; then
    printf 'missed aims:\n'
    printf '  %s\n' "${BENCH_MISSED[@]}"
    return 1
  fi
  return 0
}
