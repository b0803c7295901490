#!/usr/bin/env bash
# What the program costs while it shows a screen and nothing happens: the CPU time and voluntary
# context switches of the program's own threads (its process; WebKit's web and network
# processes are left out, as for the anchor) over 10 s, against a bare WebKitGTK window showing
# the same page the same way (bench/startup/bare_webview). Two screens, three runs each,
# alternating, under a private X server in a network namespace of its own:
#   - the sign-in screen, the release build in BUILD_DIR, nothing answering on the network;
#   - the catalogue, signed in against the local fake service (tools/fake-service) on
#     127.0.0.1:3001, the page's default outside the program. The program is the release build
#     whose API base is that service (preset release-fake-service, built here when missing).
# Prints each run and the medians. Usage: [IDLE_SCREENS="sign-in catalogue"] idle_vs_bare.sh BUILD_DIR
set -euo pipefail
build="$(cd "${1:?build dir}" && pwd)"
root="$(cd "$(dirname "$0")/../.." && pwd)"
if [ -z "${PELSAR_BENCH_NETNS:-}" ]; then
    (cd "$root" && cmake --preset release-fake-service > /dev/null &&
        cmake --build --preset release-fake-service --target pelsar-desktop > /dev/null)
fi
source "$root/bench/lib/private_session.sh" "$@"
catalogue_build="$root/build/release-fake-service"
service="http://127.0.0.1:3001"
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

work="$(mktemp -d)"
service_pid=""
trap '[ -z "$service_pid" ] || kill "$service_pid" 2>/dev/null || true; rm -rf "$work"' EXIT

# A desktop whose default browser opens nothing: on the catalogue runs the fake service
# completes the sign-in the page starts, so no provider page needs walking.
desktop() {
    local dir=$1
    mkdir -p "$dir/rt" "$dir/xdg/applications" "$dir/config"
    chmod 700 "$dir/rt"
    printf '[Desktop Entry]\nType=Application\nName=Bench browser\nExec=/bin/true %%u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;text/html;\n' \
        > "$dir/xdg/applications/pelsar-bench-browser.desktop"
    printf '[Default Applications]\nx-scheme-handler/http=pelsar-bench-browser.desktop\nx-scheme-handler/https=pelsar-bench-browser.desktop\ntext/html=pelsar-bench-browser.desktop\n' \
        > "$dir/config/mimeapps.list"
}
# Starts WHO (ours/bare) of BUILD on its data folder DIR in the background; sets $pid.
launch() {
    local who=$1 program_build=$2 dir=$3
    desktop "$dir"
    if [ "$who" = ours ]; then
        # The session a previous run signed in with is in this desktop's keyring: every run
        # starts signed out, on the sign-in screen.
        secret-tool clear service com.pelsar.desktop username renter-session 2>/dev/null || true
        LOCALAPPDATA="$dir" XDG_RUNTIME_DIR="$dir/rt" XDG_DATA_HOME="$dir/xdg" \
            XDG_CONFIG_HOME="$dir/config" XDG_CACHE_HOME="$dir/cache" PELSAR_REPORTS=0 \
            PELSAR_UPDATE_CHECK=0 "$program_build/src/pelsar-desktop" > "$dir/out.log" 2>&1 &
    else
        XDG_DATA_HOME="$dir/xdg" XDG_CONFIG_HOME="$dir/config" XDG_CACHE_HOME="$dir/cache" \
            "$build/bench/startup/bare_webview" "$root/ui/dist" "$dir" > "$dir/out.log" 2>&1 &
    fi
    pid=$!
}
# One measured run of WHO on SCREEN (sign-in/catalogue): prints "cpu switches busiest".
run_one() {
    local who=$1 screen=$2 dir=$3 program_build=$build
    [ "$screen" = catalogue ] && program_build=$catalogue_build
    if [ "$screen" = catalogue ]; then
        curl -fsS -X POST "$service/__test/reset" > /dev/null
    fi
    launch "$who" "$program_build" "$dir"
    if [ "$screen" = catalogue ]; then
        # Debian's python, whose Xlib package the project installs (as the whole-road test).
        /usr/bin/python3 "$root/bench/idle/sign_in.py" "$service" 30 ||
            { kill -9 "$pid"; echo "idle_vs_bare: $who did not reach the catalogue" >&2; tail "$dir/out.log" >&2; exit 1; }
    elif [ "$who" = ours ]; then
        for _ in $(seq 1 400); do
            grep -q 'pencere hazır' "$dir/Pelsar/pelsar-desktop.log" 2>/dev/null && break
            sleep 0.05
        done
    else
        # The page's load takes well under a second here; the settle time covers it.
        sleep 2
    fi
    sleep "$settle"
    measure "$pid"
    kill -9 "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true
}

[ -x "$catalogue_build/src/pelsar-desktop" ] || { echo "idle_vs_bare: no $catalogue_build/src/pelsar-desktop" >&2; exit 1; }
(cd "$root/tools/fake-service" && exec node src/main.js --port 3001) > "$work/service.log" 2>&1 &
service_pid=$!
for _ in $(seq 1 100); do
    curl -fsS "$service/bootstrap" > /dev/null 2>&1 && break
    sleep 0.1
done
curl -fsS "$service/bootstrap" > /dev/null || { echo "idle_vs_bare: the fake service did not start" >&2; cat "$work/service.log" >&2; exit 1; }

echo "load average (1, 5, 15 min): $(cut -d' ' -f1-3 /proc/loadavg) before"
declare -A cpus switches
for screen in ${IDLE_SCREENS:-sign-in catalogue}; do
    for who in ours bare; do cpus[$who]=""; switches[$who]=""; done
    for i in $(seq 1 "$runs"); do
        for who in ours bare; do
            read -r cpu sw busiest < <(run_one "$who" "$screen" "$work/$screen-$who$i") || true
            [ -n "${cpu:-}" ] || exit 1
            name="pelsar-desktop"; [ "$who" = bare ] && name="bare WebKitGTK window, same page"
            echo "$name, $screen screen, run $i: ${cpu}% of a core, ${sw} switches/s ($busiest)"
            cpus[$who]+="$cpu "; switches[$who]+="$sw "
        done
    done
    for who in ours bare; do
        name="pelsar-desktop"; [ "$who" = bare ] && name="bare WebKitGTK window"
        echo "$name, $screen screen (median of $runs, ${window} s): $(printf '%s\n' ${cpus[$who]} | median)% of a core, $(printf '%s\n' ${switches[$who]} | median) voluntary switches/s"
    done
done
echo "load average (1, 5, 15 min): $(cut -d' ' -f1-3 /proc/loadavg) after"
