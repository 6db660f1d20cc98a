#!/usr/bin/env bash
# End-to-end benchmark of the two programs on one virtual X screen at
# 1920x1080 whose picture changes at 60 frames per second: for presets 0, 1
# and 2, qev-connect-host serves the screen and qev-connect-probe watches it
# for a few seconds and prints its figures (connect time, frames per second,
# Mbit/s, latency). The ceiling beside them: capturing the same screen and
# encoding the same pictures with a bare libx264 loop (capture_bench and
# encode_bench).
#   bash bench/cli_bench.sh [seconds per preset=8]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-8}
build="$root/build"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target qev-connect-host qev-connect-probe x_painter capture_bench \
    encode_bench >/dev/null

work=$(mktemp -d /tmp/qev-bench.XXXXXX)
pids=()
stop_all() {
    local pid
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    pids=()
}
trap 'stop_all; rm -rf "$work"' EXIT

wait_for_line() {
    local file=$1 pattern=$2 waited=0
    until grep -q -- "$pattern" "$file" 2>/dev/null; do
        [ "$waited" -lt 300 ] || return 1
        sleep 0.1
        waited=$((waited + 1))
    done
}

for preset in 0 1 2; do
    Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$work/display" >/dev/null 2>&1 &
    pids+=("$!")
    wait_for_line "$work/display" '[0-9]'
    export DISPLAY=":$(head -n 1 "$work/display")"
    "$build/bench/x_painter" 60 &
    pids+=("$!")
    printf 'bench-password\n' | QEV_SOFTWARE_ENCODER=1 "$build/bin/qev-connect-host" --listen "127.0.0.1:$((47850 + preset))" \
        --config-dir "$work/host" --password - >"$work/host.log" 2>&1 &
    pids+=("$!")
    wait_for_line "$work/host.log" '^listening on '
    port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/host.log" | head -n 1)
    echo "== preset $preset"
    printf 'bench-password\n' | "$build/bin/qev-connect-probe" "127.0.0.1:$port" - --seconds "$seconds" \
        --quality "$preset"
    stop_all
done

echo "== ceiling: capture and bare libx264 encode of the same size"
DISPLAY= "$build/bench/capture_bench" | tail -n 3
QEV_SOFTWARE_ENCODER=1 "$build/bench/encode_bench" 120 2>/dev/null | tail -n 4
