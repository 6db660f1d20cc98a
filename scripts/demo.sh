#!/usr/bin/env bash
# The main job, end to end, on one machine: installs what is needed (as
# root), builds the two command-line programs, starts a virtual X display
# with a ticking clock and a pair of eyes on it, hosts that display with
# qev-connect-host and drives it for a few seconds with qev-connect-probe
# (mouse, clipboard, a folder listing, a download and a command line).
# Prints the probe's report and where its saved picture is; stops everything
# it started, however it ends.
#   QEV_SKIP_SETUP=1     do not run scripts/setup.sh first
#   QEV_DEMO_SECONDS=N   how long the probe drives the host (default 8)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ "${QEV_SKIP_SETUP:-0}" != 1 ]; then
    bash scripts/setup.sh
fi

seconds=${QEV_DEMO_SECONDS:-8}
build="$root/build"
out="$build/demo"

say() { echo "== $*"; }

say "building qev-connect-host and qev-connect-probe into build/"
mkdir -p "$build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build/demo-configure.log" 2>&1 || {
    tail -n 40 "$build/demo-configure.log"
    echo "demo: cmake could not configure the build" >&2
    exit 1
}
cmake --build "$build" -j "$(nproc)" --target qev-connect-host qev-connect-probe >"$build/demo-build.log" 2>&1 || {
    tail -n 60 "$build/demo-build.log"
    echo "demo: the build failed" >&2
    exit 1
}
host_bin="$build/bin/qev-connect-host"
probe_bin="$build/bin/qev-connect-probe"

work=$(mktemp -d /tmp/qev-demo.XXXXXX)
pids=()
cleanup() {
    local pid
    # The host first, so that it ends its session cleanly; then the rest.
    for pid in "${pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits up to $2 seconds for file $1 to hold a line matching $3.
wait_for_line() {
    local file=$1 limit=$2 pattern=$3 waited=0
    until grep -q -- "$pattern" "$file" 2>/dev/null; do
        if [ "$waited" -ge $((limit * 10)) ]; then
            return 1
        fi
        sleep 0.1
        waited=$((waited + 1))
    done
}

say "starting a virtual X display (Xvfb, 1280x720) with a clock and eyes on it"
Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp -noreset 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids=("$!" "${pids[@]}")
if ! wait_for_line "$work/display" 30 '[0-9]'; then
    cat "$work/xvfb.log" >&2
    echo "demo: Xvfb did not start" >&2
    exit 1
fi
export DISPLAY=":$(head -n 1 "$work/display")"
xsetroot -solid '#2d4a63' || true
xclock -update 1 -geometry 300x300+120+120 >/dev/null 2>&1 &
pids=("$!" "${pids[@]}")
xeyes -geometry 400x250+700+300 >/dev/null 2>&1 &
pids=("$!" "${pids[@]}")

say "starting qev-connect-host on $DISPLAY (the password goes in on standard input)"
password=$(od -An -N8 -tx8 /dev/urandom | tr -d ' \n')
printf '%s\n' "$password" |
    "$host_bin" --listen 127.0.0.1:47800 --config-dir "$work/host-config" --password - >"$work/host.log" 2>&1 &
pids=("$!" "${pids[@]}")
if ! wait_for_line "$work/host.log" 30 '^fingerprint '; then
    cat "$work/host.log" >&2
    echo "demo: qev-connect-host did not start" >&2
    exit 1
fi
port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/host.log" | head -n 1)
sed 's/^password .*/password (hidden)/' "$work/host.log"

# Something to list, download and look at afterwards.
rm -rf "$out"
mkdir -p "$out/downloads" "$work/shared"
echo "Hello from the host's disk." >"$work/shared/hello.txt"
head -c 2000000 /dev/urandom >"$work/shared/random.bin"
mkdir -p "$work/shared/photos"

say "qev-connect-probe drives the host for $seconds s"
status=0
printf '%s\n' "$password" |
    "$probe_bin" "127.0.0.1:$port" - --seconds "$seconds" \
        --move 640,360 --click --wiggle 300,200,1000,550 \
        --clip "Hello from the probe" \
        --ls "$work/shared" \
        --get "$work/shared/hello.txt" "$out/downloads" \
        --get "$work/shared/random.bin" "$out/downloads" \
        --shell "uname -sr; echo 'hello from the command line on the host'" \
        --save "$out/last-frame.pgm" | tee "$out/report.txt" || status=$?

echo
say "what arrived"
clip=$(timeout 5 xclip -selection clipboard -o 2>/dev/null || true)
echo "the host's clipboard holds: ${clip:-(nothing)}"
if [ -f "$out/downloads/random.bin" ] && cmp -s "$out/downloads/random.bin" "$work/shared/random.bin"; then
    echo "downloaded random.bin is identical to the host's file"
fi
if [ -f "$out/last-frame.pgm" ]; then
    echo "the last picture the probe received (brightness, PGM): $out/last-frame.pgm"
fi
echo "the probe's report: $out/report.txt"
if [ "$status" = 0 ]; then
    say "done"
else
    say "the probe ended with exit code $status"
fi
exit "$status"
