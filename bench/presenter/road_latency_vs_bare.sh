#!/usr/bin/env bash
# The client's share of the latency at 1080p60, from the datagram that completes a frame to its
# present, against bare libavcodec and SDL2 loops over the same access units; the fake host runs
# as its own process and the script starts its own X server.
# Usage: road_latency_vs_bare.sh BUILD_DIR [SECONDS]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
PELSAR_FORCE_XVFB=1 SDL_VIDEODRIVER=x11 bash "$root/scripts/with-display" \
    "$1/bench/presenter/presenter_road_latency" "$1/tools/fake-host/fake-host" "${2:-60}"
