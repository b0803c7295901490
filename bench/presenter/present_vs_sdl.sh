#!/usr/bin/env bash
# The presenter's step against a bare SDL2 loop, under an X server of its own. Usage:
# present_vs_sdl.sh BUILD_DIR [PICTURES] [ROUNDS]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
PELSAR_FORCE_XVFB=1 SDL_VIDEODRIVER=x11 bash "$root/scripts/with-display" \
    "$1/bench/presenter/presenter_present_compare" "${2:-600}" "${3:-3}"
