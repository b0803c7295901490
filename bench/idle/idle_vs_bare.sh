#!/usr/bin/env bash
# What the program costs while it shows the sign-in screen and nothing happens: the CPU time and
# voluntary context switches of the program's own threads (its process; WebKit's web and network
# processes are left out, as for the anchor) over 10 s, against a bare WebKitGTK window showing
# the same page the same way (bench/startup/bare_webview). Three runs each under a private X
# server; prints each run and the medians. Usage: idle_vs_bare.sh BUILD_DIR
set -euo pipefail
build="${1:?build dir}"
root="$(cd "$(dirname "$0")/../.." && pwd)"
if [ -z "${PELSAR_BENCH_DISPLAY:-}" ]; then
    exec env PELSAR_BENCH_DISPLAY=1 PELSAR_FORCE_XVFB=1 bash "$root/scripts/with-display" bash "$0" "$@"
fi
export LIBGL_ALWAYS_SOFTWARE=1 WEBKIT_DISABLE_DMABUF_RENDERER=1
[ "$(id -u)" -eq 0 ] && export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
runs=3 settle=5 window=10

# Sums utime+stime (s) and voluntary switches of the process's threads now: "cpu switches".
sample() {
    python3 - "$1" <<'PY'
import os, sys
pid = sys.argv[1]; hz = os.sysconf('SC_CLK_TCK'); cpu = 0.0; sw = 0; rows = []
for tid in os.listdir(f'/proc/{pid}/task'):
    try:
        stat = open(f'/proc/{pid}/task/{tid}/stat').read()
        fields = stat[stat.rindex(')') + 2:].split()
        name = stat[stat.index('(') + 1:stat.rindex(')')]
        t = (int(fields[11]) + int(fields[12])) / hz
        v = next(int(l.split()[1]) for l in open(f'/proc/{pid}/task/{tid}/status') if l.startswith('voluntary_ctxt_switches'))
    except (FileNotFoundError, ProcessLookupError, StopIteration):
        continue
    cpu += t; sw += v; rows.append(f'{tid}:{name}:{t}:{v}')
print(f'{cpu} {sw} ' + ','.join(rows).replace(' ', '_'))
PY
}
# Prints "cpu_percent switches_per_s busiest" over the window.
measure() {
    local pid=$1 a b
    a=$(sample "$pid"); sleep "$window"; b=$(sample "$pid")
    python3 - "$a" "$b" "$window" <<'PY'
import sys
a, b, w = sys.argv[1].split(' '), sys.argv[2].split(' '), float(sys.argv[3])
def rows(s):
    out = {}
    for r in (s.split(',') if s else []):
        tid, name, t, v = r.rsplit(':', 3)[0].split(':', 1)[0], r.split(':')[1], float(r.split(':')[-2]), int(r.split(':')[-1])
        out[tid] = (name, t, v)
    return out
ra, rb = rows(a[2] if len(a) > 2 else ''), rows(b[2] if len(b) > 2 else '')
per = []
for tid, (name, t, v) in rb.items():
    t0, v0 = ra.get(tid, (name, 0.0, 0))[1:]
    per.append((v - v0, t - t0, name))
per.sort(reverse=True)
# Threads that ended inside the window are not counted; a thread born inside it counts whole.
cpu = sum(t for _, t, _ in per) / w * 100
sw = sum(d for d, _, _ in per) / w
busiest = ' '.join(f'{n}={d / w:.0f}/s' for d, _, n in per[:3])
print(f'{cpu:.2f} {sw:.1f} {busiest}')
PY
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

work="$(mktemp -d)"; trap 'rm -rf "$work"' EXIT
ours_cpu=(); ours_sw=(); bare_cpu=(); bare_sw=()
for i in $(seq 1 "$runs"); do
    data="$work/run$i"; mkdir -p "$data/rt"; chmod 700 "$data/rt"
    LOCALAPPDATA="$data" XDG_RUNTIME_DIR="$data/rt" XDG_DATA_HOME="$data/xdg" PELSAR_REPORTS=0 \
        PELSAR_UPDATE_CHECK=0 "$build/src/pelsar-desktop" > /dev/null 2>&1 &
    pid=$!
    for _ in $(seq 1 400); do
        grep -q 'pencere hazır' "$data/Pelsar/pelsar-desktop.log" 2>/dev/null && break
        sleep 0.05
    done
    sleep "$settle"
    read -r cpu sw busiest < <(measure "$pid")
    kill -9 "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true
    echo "pelsar-desktop, sign-in screen, run $i: ${cpu}% of a core, ${sw} switches/s ($busiest)"
    ours_cpu+=("$cpu"); ours_sw+=("$sw")

    mkdir -p "$work/bare$i"
    XDG_DATA_HOME="$work/bare$i/xdg" XDG_CACHE_HOME="$work/bare$i/cache" \
        "$build/bench/startup/bare_webview" "$root/ui/dist" "$work/bare$i" > /dev/null 2>&1 &
    pid=$!
    # The page's load takes well under a second here; the settle time covers it.
    sleep $((settle + 2))
    read -r cpu sw busiest < <(measure "$pid")
    kill -9 "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true
    echo "bare WebKitGTK window, same page, run $i: ${cpu}% of a core, ${sw} switches/s ($busiest)"
    bare_cpu+=("$cpu"); bare_sw+=("$sw")
done
echo "pelsar-desktop sign-in screen (median of $runs, ${window} s): $(printf '%s\n' "${ours_cpu[@]}" | median)% of a core, $(printf '%s\n' "${ours_sw[@]}" | median) voluntary switches/s"
echo "bare WebKitGTK window (median of $runs, ${window} s): $(printf '%s\n' "${bare_cpu[@]}" | median)% of a core, $(printf '%s\n' "${bare_sw[@]}" | median) voluntary switches/s"
