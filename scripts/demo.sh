#!/usr/bin/env bash
# The main job, end to end, on one machine: installs what is needed (as
# root), builds the programs, starts a virtual X display with a ticking clock
# and a pair of eyes on it, hosts that display with qev-connect-host and
# drives it for a few seconds with qev-connect-probe (mouse, clipboard, a
# folder listing, a download and a command line). Then the desktop
# application: qev-connect hosts the same display, a qev-connect session
# window on a second virtual display connects to it, and the demo waits until
# the window shows the host's screen, measures how closely it does, and saves
# PNG pictures of both screens into build/demo/. Prints what it checked and
# where everything is; stops everything it started, however it ends.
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

say "building qev-connect, qev-connect-host and qev-connect-probe into build/"
mkdir -p "$build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build/demo-configure.log" 2>&1 || {
    tail -n 40 "$build/demo-configure.log"
    echo "demo: cmake could not configure the build" >&2
    exit 1
}
cmake --build "$build" -j "$(nproc)" --target qev-connect qev-connect-host qev-connect-probe >"$build/demo-build.log" 2>&1 || {
    tail -n 60 "$build/demo-build.log"
    echo "demo: the build failed" >&2
    exit 1
}
app_bin="$build/bin/qev-connect"
host_bin="$build/bin/qev-connect-host"
probe_bin="$build/bin/qev-connect-probe"

work=$(mktemp -d /tmp/qev-demo.XXXXXX)
pids=()
cleanup() {
    local pid tries
    # The last started first: programs before the displays they show on.
    for pid in "${pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    # Whatever has not ended 5 s later is killed.
    for tries in $(seq 1 50); do
        for pid in "${pids[@]}"; do
            kill -0 "$pid" 2>/dev/null && break
            pid=""
        done
        [ -z "$pid" ] && break
        sleep 0.1
    done
    for pid in "${pids[@]}"; do
        kill -KILL "$pid" 2>/dev/null || true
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

# Starts a virtual X display 1280x720 named $1 (a file name in $work); its
# display name goes to $started_display.
started_display=""
start_display() {
    local name=$1
    Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp -noreset 3>"$work/$name.display" >"$work/$name.log" 2>&1 &
    pids=("$!" "${pids[@]}")
    if ! wait_for_line "$work/$name.display" 30 '[0-9]'; then
        cat "$work/$name.log" >&2
        echo "demo: Xvfb did not start" >&2
        exit 1
    fi
    started_display=":$(head -n 1 "$work/$name.display")"
}

say "starting a virtual X display (Xvfb, 1280x720) with a clock and eyes on it"
start_display host-screen
host_display=$started_display
export DISPLAY=$host_display
xsetroot -solid '#2d4a63' || true
xclock -update 1 -geometry 160x160+1100+40 >/dev/null 2>&1 &
pids=("$!" "${pids[@]}")
xeyes -geometry 160x100+1100+560 >/dev/null 2>&1 &
pids=("$!" "${pids[@]}")

say "starting qev-connect-host on $DISPLAY (the password goes in on standard input)"
password=$(od -An -N8 -tx8 /dev/urandom | tr -d ' \n')
# The host gets a home folder of its own: the command line it starts reads no
# profile of this machine's user.
mkdir -m 700 -p "$work/home"
printf '%s\n' "$password" |
    HOME="$work/home" "$host_bin" --listen 127.0.0.1:47800 --config-dir "$work/host-config" --password - >"$work/host.log" 2>&1 &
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
if [ "$status" != 0 ]; then
    say "the probe ended with exit code $status"
fi
cli_status=$status
kill -TERM "${pids[0]}" 2>/dev/null || true   # qev-connect-host: the display is the application's now

# ---------------------------------------------------------------- the desktop application

# A free loopback port for the application's host.
free_port() {
    local p
    for p in $(seq 47810 47899); do
        if [ -z "$(ss -Htln "sport = :$p" 2>/dev/null)" ]; then
            echo "$p"
            return 0
        fi
    done
    return 1
}

# Saves the screen of display $1 as PNG $2 (xwd, then netpbm's converters).
screenshot() {
    DISPLAY=$1 xwd -root -silent >"$work/shot.xwd" && xwdtopnm "$work/shot.xwd" 2>/dev/null | pnmtopng >"$2"
}

# The same screen as PPM at 8 bits a sample, without its top $2 rows.
screen_below() {
    DISPLAY=$1 xwd -root -silent 2>/dev/null | xwdtopnm 2>/dev/null | pamdepth 255 | pamcut -top "$2"
}

# Each program of the application gets its own configuration, runtime and
# home folders in $work, so that the demo touches nothing of the machine's
# user.
app_env() {
    env HOME="$work/home" XDG_CONFIG_HOME="$work/xdg" XDG_RUNTIME_DIR="$work/run" "$@"
}
mkdir -m 700 -p "$work/home" "$work/xdg" "$work/run" "$work/app-host" "$work/app-viewer"

app_port=$(free_port) || { echo "demo: no free loopback port" >&2; exit 1; }
app_password=$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
say "starting qev-connect on $host_display, hosting 127.0.0.1:$app_port without asking (a fixed password)"
app_env DISPLAY="$host_display" QEV_CONNECT_UI_DUMP="$work/host-ui.txt" \
    "$app_bin" --config-dir "$work/app-host" --listen "127.0.0.1:$app_port" \
    --host-password "$app_password" --unattended >"$work/app-host.out" 2>&1 &
pids=("$!" "${pids[@]}")
waited=0
until [ -s "$work/host-ui.txt" ] && [ -n "$(ss -Htln "sport = :$app_port" 2>/dev/null)" ]; do
    if [ "$waited" -ge 300 ]; then
        cat "$work/app-host.out" >&2
        echo "demo: qev-connect did not start hosting" >&2
        exit 1
    fi
    sleep 0.1
    waited=$((waited + 1))
done
screenshot "$host_display" "$out/host-home.png"

say "opening a session window on a second virtual display (the password in QEV_CONNECT_PASSWORD)"
start_display viewer-screen
viewer_display=$started_display
# The toolbar stays pinned, so that the picture shows it.
printf 'toolbar_pinned=1\n' >"$work/app-viewer/settings.conf"
chmod 600 "$work/app-viewer/settings.conf"
app_env DISPLAY="$viewer_display" QEV_CONNECT_PASSWORD="$app_password" \
    "$app_bin" --config-dir "$work/app-viewer" --session --connect "127.0.0.1:$app_port" \
    --size 1280x720 >"$work/app-viewer.out" 2>&1 &
pids=("$!" "${pids[@]}")

# The window is as large as the host's screen and shows it 1:1 under the
# toolbar: the two screens are compared below the toolbar's band, until they
# agree (PSNR of the brightness at least 30 dB) or 60 s have passed.
band=50
match=""
for _ in $(seq 1 120); do
    screen_below "$host_display" "$band" >"$work/host.ppm"
    screen_below "$viewer_display" "$band" >"$work/viewer.ppm"
    if [ -s "$work/host.ppm" ] && [ -s "$work/viewer.ppm" ]; then
        match=$(pnmpsnr -machine "$work/host.ppm" "$work/viewer.ppm" 2>/dev/null || true)
        if awk -v m="$match" 'BEGIN { split(m, f, " "); exit !(f[1] == "inf" || f[1] + 0 >= 30) }'; then
            break
        fi
    fi
    match=""
    sleep 0.5
done
if [ -z "$match" ]; then
    screenshot "$viewer_display" "$out/session-window.png" || true
    tail -n 20 "$work/app-viewer.out" "$work/app-host/app.log" 2>/dev/null >&2 || true
    echo "demo: the session window did not show the host's screen within 60 s" >&2
    exit 1
fi
screenshot "$viewer_display" "$out/session-window.png"
screenshot "$host_display" "$out/host-controlled.png"

echo
say "what the desktop application showed"
read -r y cb cr <<<"$match"
echo "the session window shows the host's screen: PSNR below the toolbar (1280x$((720 - band))) Y $y dB, Cb $cb dB, Cr $cr dB"
echo "the host's main window before the session (home page, this device's card): $out/host-home.png"
echo "the host's screen while it is controlled (the \"being controlled\" banner): $out/host-controlled.png"
echo "the session window with its toolbar, showing the host's screen:      $out/session-window.png"
if [ "$cli_status" = 0 ]; then
    say "done"
fi
exit "$cli_status"
