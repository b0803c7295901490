#!/usr/bin/env bash
# Start-up of the program against a bare WebKitGTK window that loads the same built page from
# the same private scheme: both timed from exec to the first paint of the sign-in card and to
# the page's load-finished, RUNS times each (default 11, alternating, the first of each round
# turning), under a private X server
# in a network namespace of their own (nothing answers, so no figure waits on the network).
# Each start is the second one on its data folder: a first, untimed start makes the folders as a
# user's earlier run has. Prints the medians and the ratio of the medians.
# Usage: startup_vs_bare.sh BUILD_DIR
set -euo pipefail
build="$(cd "${1:?build dir}" && pwd)"
root="$(cd "$(dirname "$0")/../.." && pwd)"
source "$root/bench/lib/private_session.sh" "$@"
runs="${RUNS:-11}"
dist="$root/ui/dist"
[ -f "$dist/index.html" ] || { echo "startup_vs_bare: no built page in $dist" >&2; exit 1; }
watch="$build/bench/startup/startup_watch"
probe="$build/bench/startup/libstartup_probe.so"

load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
# STARTUP_LOGS=DIR keeps each start's folder there, with the watch's log (the probe's trace, with
# STARTUP_PROBE_TRACE set), instead of a folder removed at the end.
if [ -n "${STARTUP_LOGS:-}" ]; then
    work="$STARTUP_LOGS"; mkdir -p "$work"
else
    work="$(mktemp -d)"; trap 'rm -rf "$work"' EXIT
fi
# One start of WHO (ours/bare) on its data folder DIR; prints card_ms and loaded_ms.
start() {
    local who="$1" dir="$2"
    if [ "$who" = ours ]; then
        LOCALAPPDATA="$dir" XDG_RUNTIME_DIR="$dir/rt" XDG_DATA_HOME="$dir/xdg" \
            XDG_CACHE_HOME="$dir/cache" PELSAR_REPORTS=0 \
            "$watch" "$probe" 20 "$build/src/pelsar-desktop" 2>"$dir/watch.log"
    else
        XDG_DATA_HOME="$dir/xdg" XDG_CACHE_HOME="$dir/cache" \
            "$watch" "$probe" 20 "$build/bench/startup/bare_webview" "$dist" "$dir" 2>"$dir/watch.log"
    fi
}
declare -A card loaded
for who in ours bare; do card[$who]=""; loaded[$who]=""; done
for i in $(seq 1 "$runs"); do
    # Who goes first turns each round, so a load that rises or falls over the runs is shared.
    order="ours bare"; [ $((i % 2)) -eq 0 ] && order="bare ours"
    for who in $order; do
        dir="$work/$who$i"; mkdir -p "$dir/rt"; chmod 700 "$dir/rt"
        start "$who" "$dir" > /dev/null || { echo "startup_vs_bare: $who did not start:" >&2; cat "$dir/watch.log" >&2; exit 1; }
        out="$(start "$who" "$dir")" || { echo "startup_vs_bare: $who did not start:" >&2; cat "$dir/watch.log" >&2; exit 1; }
        card[$who]+="$(echo "$out" | awk '/card_ms/ {print $2}') "
        loaded[$who]+="$(echo "$out" | awk '/loaded_ms/ {print $2}') "
    done
done
report() {
    local what="$1" ours="$2" bare="$3"
    local mo mb
    mo="$(printf '%s\n' $ours | median)"; mb="$(printf '%s\n' $bare | median)"
    echo "$what, median of $runs: pelsar-desktop $mo ms, bare window $mb ms, ratio $(awk -v a="$mo" -v b="$mb" 'BEGIN {printf "%.2f", a / b}')"
    echo "    pelsar-desktop runs: $ours"
    echo "    bare window runs:    $bare"
}
echo "load average (1, 5, 15 min): $load_before before, $(cut -d' ' -f1-3 /proc/loadavg) after"
report "exec to the sign-in card's first paint" "${card[ours]}" "${card[bare]}"
report "exec to load-finished" "${loaded[ours]}" "${loaded[bare]}"
