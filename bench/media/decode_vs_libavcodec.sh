#!/usr/bin/env bash
# Our decode stage against a bare libavcodec loop on the same 1080p60 x264 clip. Usage:
# decode_vs_libavcodec.sh BUILD_DIR [FRAMES] [ROUNDS]
set -euo pipefail
"$1/bench/media/media_decode_compare" "${2:-300}" "${3:-6}"
