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
#
# With VINTREL_WINE_BUILD=<Windows build folder> (configured with
# -DVINTREL_WINDOWS_GUI=ON) the same runs are made by that folder's
# vintrel-gui.exe under Wine (tests/windows/run_wine_gui.sh), and VINTREL is
# not used: the synthetic folders are made on drive C: of the folder's Wine
# prefix (Wine's Z: is reached through a link, which the repairs refuse), the
# report and the pictures stay in OUT.
set -u
MODE=$1
VINTREL=$2
GENERATOR=$3
# OUT as a whole path: the program is given it (under Wine as Z:\...) and
# may start elsewhere than here.
mkdir -p "$4" || exit 2
OUT=$(cd "$4" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
EXPECTED=("$HERE/expected-fails.txt")
# Under Wine, also what Wine cannot give (each line with its reason there).
[ -n "${VINTREL_WINE_BUILD:-}" ] && EXPECTED+=("$HERE/../windows/gui-expected-fails.txt")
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
        grep -qxF -- "$text" <(grep -hv '^#' "${EXPECTED[@]}") || printf '%s\n' "$text"
    done)
    if [ -n "$unexpected" ]; then
        while IFS= read -r text; do fail "unexpected FAIL line: $text"; done <<< "$unexpected"
    fi
    grep -E '^RESULT: |^dialogs: |^pictures: ' "$report"
}

# A path of this system as the program sees it: under Wine, drive Z: is /.
SEP=/
[ -n "${VINTREL_WINE_BUILD:-}" ] && SEP='\'
winpath() { if [ -n "${VINTREL_WINE_BUILD:-}" ]; then printf 'Z:%s' "${1//\//\\}"; else printf '%s' "$1"; fi; }

# One run: RUN names it (its folder in OUT); the rest are the program's
# arguments, where FOLDERS stands for the run's synthetic folders.
run() {
    local dir="$OUT/$RUN" folders folders_arg
    rm -rf "$dir"
    mkdir -p "$dir"
    folders="$dir/folders"
    folders_arg=$folders
    if [ -n "${VINTREL_WINE_BUILD:-}" ]; then
        folders="$VINTREL_WINE_BUILD/wineprefix/drive_c/vintrel-runs/$RUN"
        folders_arg="C:\\vintrel-runs\\$RUN"
        rm -rf "$folders"
    fi
    "$GENERATOR" "$folders" > /dev/null || { fail "the generator failed"; return; }
    local args=() a
    for a in "$@"; do args+=("${a//FOLDERS/"$folders_arg"}"); done
    args+=(--shots "$(winpath "$dir/shots")" --game-dir "$folders_arg${SEP}game"
        --snapshot-dir "$folders_arg${SEP}snapshots" --test-installations none)
    local start end rc
    start=$(date +%s)
    if [ -n "${VINTREL_WINE_BUILD:-}" ]; then
        VINTREL_WINE_TIMEOUT=$LIMIT bash "$HERE/../windows/run_wine_gui.sh" "$VINTREL_WINE_BUILD" "${args[@]}" \
            > "$dir/output.txt" 2>&1
    else
        bash "$HERE/../gui_run.sh" timeout "$LIMIT" "$VINTREL" "${args[@]}" > "$dir/output.txt" 2>&1
    fi
    rc=$?
    end=$(date +%s)
    judge "$dir/report.txt" "$rc" $((end - start))
}

mkdir -p "$OUT"
case "$MODE" in
    gui-test)
        RUN=gui-test
        # The program's theme is dark unless "light" is stored.
        GTK_THEME=${GTK_THEME-Adwaita:dark} run --gui-test "$(winpath "$OUT/gui-test/report.txt")" "FOLDERS${SEP}archives"
        ;;
    layout-test)
        RUN=layout-light
        GTK_THEME=${GTK_THEME-Adwaita} run --layout-test "$(winpath "$OUT/layout-light/report.txt")" --theme light
        RUN=layout-dark
        GTK_THEME=${GTK_THEME-Adwaita:dark} run --layout-test "$(winpath "$OUT/layout-dark/report.txt")" --theme dark
        ;;
    *) echo "unknown mode $MODE"; exit 2 ;;
esac
exit $status
