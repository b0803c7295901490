# Sourced at the top of the benches that start the program beside the bare WebKitGTK window:
#     source "$root/bench/lib/private_session.sh" "$@"
# Runs the calling script again (with the arguments given to `source`) inside a network namespace
# with loopback only, under a home of its own, a private Xvfb and a session bus with its own
# Secret Service, so nothing on the machine answers either window and neither meets another
# program's display, bus or keyring. There it sets what both windows need and gives `median`.
# shellcheck shell=bash
if [ -z "${PELSAR_BENCH_NETNS:-}" ]; then
    # A home of its own: the keyring daemon the secret store starts writes there.
    bench_home="$(mktemp -d)"
    bench_rc=0
    HOME="$bench_home" PELSAR_BENCH_NETNS=1 \
        bash "$(dirname "${BASH_SOURCE[0]}")/../../scripts/private-net" bash "$0" "$@" || bench_rc=$?
    rm -rf "$bench_home"
    exit "$bench_rc"
fi
if [ -z "${PELSAR_BENCH_DISPLAY:-}" ]; then
    exec env PELSAR_BENCH_DISPLAY=1 PELSAR_FORCE_XVFB=1 \
        bash "$(dirname "${BASH_SOURCE[0]}")/../../scripts/with-display" bash "$0" "$@"
fi
export LIBGL_ALWAYS_SOFTWARE=1 WEBKIT_DISABLE_DMABUF_RENDERER=1
[ "$(id -u)" -eq 0 ] && export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
# The median of the numbers on standard input, one a line.
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
