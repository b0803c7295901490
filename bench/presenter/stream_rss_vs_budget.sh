#!/usr/bin/env bash
# The client's peak RSS over a 1080p60 stream from the fake host (its own process), under an X
# server of its own; the line "peak RSS 1080p60: N MB" is compared with the 300 MB budget.
# Usage: stream_rss_vs_budget.sh BUILD_DIR [SECONDS]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
PELSAR_FORCE_XVFB=1 SDL_VIDEODRIVER=x11 bash "$root/scripts/with-display" \
    "$1/bench/presenter/presenter_stream_rss" "$1/tools/fake-host/fake-host" "${2:-60}"
