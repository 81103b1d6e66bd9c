#!/usr/bin/env bash
# Runs one of the program's own test modes on freshly generated synthetic
# folders, under tests/gui_run.sh, and judges its report:
#   run_mode.sh MODE VINTREL GENERATOR OUT
# MODE is "gui-test" (the scripted scenario) or "layout-test" (light, then
# dark). Reports and pictures stay in OUT/<run>/ (report.txt, shots/); HOME
# and the XDG folders are a temporary folder. The run fails on a REFUSED
# line, "FAILED: no views", a missing summary, a blank picture, a run that
# reaches its time limit, or a FAIL line not listed in
# tests/gui/expected-fails.txt.
set -u
MODE=$1
VINTREL=$2
GENERATOR=$3
OUT=$4
HERE=$(cd "$(dirname "$0")" && pwd)
EXPECTED="$HERE/expected-fails.txt"
LIMIT=${VINTREL_GUI_TIME_LIMIT:-900}

T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
export HOME="$T/home" XDG_CONFIG_HOME="$T/config" XDG_DATA_HOME="$T/data" XDG_CACHE_HOME="$T/cache"
export XDG_STATE_HOME="$T/state"
mkdir -p "$HOME"
export VINTREL_LANG=en LC_ALL=C.UTF-8

status=0
fail() { echo "FAIL [$RUN]: $*"; status=1; }

# Judges one report; `seconds` and `rc` are those of the run.
judge() {
    local report=$1 rc=$2 seconds=$3
    echo "== $RUN: exit $rc after $seconds s; report $report; pictures $(dirname "$report")/shots"
    echo "$RUN: $seconds s" >> "$OUT/run-times.txt"
    [ "$rc" = 124 ] && fail "reached its time limit of $LIMIT s"
    [ -s "$report" ] || { fail "no report"; return; }
    grep -q '^REFUSED' "$report" && fail "$(grep '^REFUSED' "$report")"
    grep -qx 'FAILED: no views' "$report" && fail "FAILED: no views"
    grep -q '^RESULT: ' "$report" || fail "the report has no summary"
    tail -n 1 "$report" | grep -qxE 'OK|FAILED' || fail "the report does not end with its summary"
    grep -E '^    picture: (came out blank|could NOT be drawn)' "$report" | while read -r line; do
        echo "FAIL [$RUN]: $line"
    done
    grep -qE '^    picture: (came out blank|could NOT be drawn)' "$report" && status=1
    local unexpected
    unexpected=$(grep '^  FAIL  ' "$report" | sed 's/^  FAIL  //' | while IFS= read -r text; do
        grep -qxF -- "$text" <(grep -v '^#' "$EXPECTED") || printf '%s\n' "$text"
    done)
    if [ -n "$unexpected" ]; then
        while IFS= read -r text; do fail "unexpected FAIL line: $text"; done <<< "$unexpected"
    fi
    grep -E '^RESULT: |^dialogs: |^pictures: ' "$report"
}

# One run: RUN names it (its folder in OUT); the rest are the program's arguments.
run() {
    local dir="$OUT/$RUN"
    rm -rf "$dir"
    mkdir -p "$dir"
    "$GENERATOR" "$dir/folders" > /dev/null || { fail "the generator failed"; return; }
    local start end rc
    start=$(date +%s)
    bash "$HERE/../gui_run.sh" timeout "$LIMIT" "$VINTREL" "$@" --shots "$dir/shots" \
        --game-dir "$dir/folders/game" --snapshot-dir "$dir/folders/snapshots" --test-installations none \
        > "$dir/output.txt" 2>&1
    rc=$?
    end=$(date +%s)
    judge "$dir/report.txt" "$rc" $((end - start))
}

mkdir -p "$OUT"
case "$MODE" in
    gui-test)
        RUN=gui-test
        # The Part's choice of theme is dark unless "light" is stored.
        GTK_THEME=${GTK_THEME-Adwaita:dark} run --gui-test "$OUT/gui-test/report.txt" "$OUT/gui-test/folders/archives"
        ;;
    layout-test)
        RUN=layout-light
        GTK_THEME=${GTK_THEME-Adwaita} run --layout-test "$OUT/layout-light/report.txt" --theme light
        RUN=layout-dark
        GTK_THEME=${GTK_THEME-Adwaita:dark} run --layout-test "$OUT/layout-dark/report.txt" --theme dark
        ;;
    *) echo "unknown mode $MODE"; exit 2 ;;
esac
exit $status
