#!/usr/bin/env bash
# Times the scrubber against sed -E with comparable patterns on the same two 2 MiB inputs (a
# realistic log and adversarial text). Usage: scrubber_vs_sed.sh [BUILD_DIR] (default build/release)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/release}"
scrub="$build/bench/account/pelsar_scrub"
[ -x "$scrub" ] || { echo "missing $scrub: build the release preset first" >&2; exit 1; }
work="$(mktemp -d)"; trap 'rm -rf "$work"' EXIT

# URL, home folder (both spellings), IPv4 at word boundaries, IPv6-like groups: three or more
# colons after a word start, or a "::" with a hex digit beside it.
sed_script='s#[A-Za-z][A-Za-z0-9+.-]*://[^][:space:]"'"'"')>]*#<url>#g
s#/home/[^[:space:]/\\]*#/home/…#g
s#(C:\\Users\\|c:\\users\\)[^[:space:]/\\]*#\1…#g
s#\<[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\>#<ip>#g
s#\<[0-9A-Fa-f]+(:[0-9A-Fa-f]*){3,}(/[0-9]+)?#<ip>#g
s#(^|[^[:alnum:]])[0-9A-Fa-f:]*([0-9A-Fa-f]::|::[0-9A-Fa-f])[0-9A-Fa-f:]*(/[0-9]+)?#\1<ip>#g'

limit_s=120

# Best of three wall-clock runs of a command reading INPUT on stdin, in milliseconds; the output
# of the last run stays in OUTPUT. A run longer than $limit_s seconds is stopped and reported as
# such. Usage: best_ms INPUT OUTPUT COMMAND...
best_ms() {
    local input="$1" output="$2" best=""
    shift 2
    for _ in 1 2 3; do
        local start end
        start=$(date +%s%N)
        if ! timeout "$limit_s" "$@" < "$input" > "$output"; then
            echo "stopped after ${limit_s}000"
            return
        fi
        end=$(date +%s%N)
        local ms=$(( (end - start) / 1000000 ))
        if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
    done
    echo "$best"
}

# How many placeholders each wrote, to show the patterns do comparable work.
placeholders() { grep -o '<url>\|<ip>\|…' "$1" | wc -l; }

printf '%-12s %9s %14s %10s %18s\n' input bytes pelsar_scrub "sed -E" "placeholders (ours/sed)"
for kind in realistic adversarial; do
    in="$work/$kind.txt"
    "$scrub" generate "$kind" > "$in"
    ours=$(best_ms "$in" "$work/ours" "$scrub")
    theirs=$(best_ms "$in" "$work/sed" env LC_ALL=C.UTF-8 sed -E "$sed_script")
    printf '%-12s %9s %11s ms %7s ms %11s/%s\n' "$kind" "$(stat -c %s "$in")" "$ours" "$theirs" \
        "$(placeholders "$work/ours")" "$(placeholders "$work/sed")"
done
