#!/usr/bin/env bash
# Start-up of the program ("pencere hazır" ms, from the start of its start-up to the ready loop)
# against a bare WebKitGTK window loading the same page, each run 7 times under a private X
# server; prints the medians. Usage: startup_vs_bare.sh BUILD_DIR
set -euo pipefail
build="${1:?build dir}"
root="$(cd "$(dirname "$0")/../.." && pwd)"
if [ -z "${PELSAR_BENCH_DISPLAY:-}" ]; then
    exec env PELSAR_BENCH_DISPLAY=1 PELSAR_FORCE_XVFB=1 bash "$root/scripts/with-display" bash "$0" "$@"
fi
export LIBGL_ALWAYS_SOFTWARE=1 WEBKIT_DISABLE_DMABUF_RENDERER=1
[ "$(id -u)" -eq 0 ] && export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
runs=7
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

work="$(mktemp -d)"; trap 'rm -rf "$work"' EXIT
ours=()
for i in $(seq 1 "$runs"); do
    data="$work/run$i"; mkdir -p "$data/rt"; chmod 700 "$data/rt"
    LOCALAPPDATA="$data" XDG_RUNTIME_DIR="$data/rt" XDG_DATA_HOME="$data/xdg" PELSAR_REPORTS=0 \
        "$build/src/pelsar-desktop" > /dev/null 2>&1 &
    pid=$!
    for _ in $(seq 1 200); do
        ms=$(grep -o 'pencere hazır ms=[0-9]*' "$data/Pelsar/pelsar-desktop.log" 2>/dev/null | head -1 | cut -d= -f2 || true)
        [ -n "$ms" ] && break
        sleep 0.05
    done
    kill -9 "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true
    ours+=("$ms")
done
bare_ready=(); bare_loaded=()
for i in $(seq 1 "$runs"); do
    out=$(XDG_DATA_HOME="$work/bare$i" XDG_CACHE_HOME="$work/bare$i/cache" \
        timeout 20 "$build/bench/startup/bare_webview" "$root/ui/dist")
    bare_ready+=("$(echo "$out" | awk '/ready_ms/ {print $2}')")
    bare_loaded+=("$(echo "$out" | awk '/loaded_ms/ {print $2}')")
done
echo "pelsar-desktop 'pencere hazır' ms (median of $runs): $(printf '%s\n' "${ours[@]}" | median)   runs: ${ours[*]}"
echo "bare WebKitGTK window, ready loop ms (median of $runs): $(printf '%s\n' "${bare_ready[@]}" | median)   runs: ${bare_ready[*]}"
echo "bare WebKitGTK window, page loaded ms (median of $runs): $(printf '%s\n' "${bare_loaded[@]}" | median)"
