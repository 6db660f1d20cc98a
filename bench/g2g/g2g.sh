#!/usr/bin/env bash
# Glass-to-glass latency, side by side with a reference VNC server: on a
# virtual host screen of 1920x1080 a meter changes the colour of a square and
# times how long a viewer on a second virtual screen takes to show it (by
# reading that pixel there). Each system runs on a still screen and under a
# page that is redrawn (scrolling) 30 times a second:
#   ref     X0tigervnc (started directly, so that its CPU is its own) with
#           TigerVNC's vncviewer in full screen
#   qev30   qev-connect-host at its defaults (30 fps) with g2g_viewer, a
#           viewer session that shows every picture through an SDL IYUV
#           texture without vsync
#   qev60   qev-connect-host --fps 60 with g2g_viewer
#   app     qev-connect-host at its defaults with the desktop application's
#           own session window (qev-connect --session --size 1920x1080, so
#           that the picture shows at 1:1)
#   app60   the same against qev-connect-host --fps 60
# Printed per run: latency p50/p90, CPU of the host program and of the viewer
# (per cent of one core), Mbit/s that the host sent, and the ratios to the
# reference in the same scenario; then the goals, and for g2g_viewer on the
# still screen where the time goes (p50 of each stage over the samples): from
# the change to the host's grab, from the grab until the viewer's drawing loop
# wakes for the decoded picture (encode, transfer, decode), upload and
# present, and until the meter sees it. The meter finds the
# square wherever the viewer shows it and reads it there through MIT-SHM.
#
#   bash bench/g2g/g2g.sh [samples per run=60]
# G2G_SYSTEMS="qev30 ..." and G2G_SCENARIOS="still" run only those;
# G2G_KEEP_LOGS=DIR keeps the programs' logs there.
# Needs tigervnc-scraping-server, tigervnc-viewer and libsdl2-dev.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
samples=${1:-60}
build="$root/build-bench"

for tool in X0tigervnc vncviewer Xvfb ss; do
    command -v "$tool" >/dev/null || { echo "g2g: $tool is missing (see scripts/setup.sh)" >&2; exit 1; }
done
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEV_BENCH=ON -DQEV_TESTS=OFF >/dev/null
cmake --build "$build" -j 3 --target qev-connect qev-connect-host g2g_viewer g2g_meter x_painter >/dev/null

work=$(mktemp -d /tmp/qev-g2g.XXXXXX)
pids=()
# Ends what was started, the latest first (the X servers last), each given
# 5 s before it is killed.
stop_all() {
    local i pid waited
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        pid=${pids[$i]}
        kill -TERM "$pid" 2>/dev/null || continue
        waited=0
        while kill -0 "$pid" 2>/dev/null && [ "$waited" -lt 50 ]; do
            sleep 0.1
            waited=$((waited + 1))
        done
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    pids=()
}
# The logs are kept (G2G_KEEP_LOGS) also when a run fails half-way.
keep_logs() {
    [ -z "${G2G_KEEP_LOGS:-}" ] || cp "$work"/*.log "$G2G_KEEP_LOGS/" 2>/dev/null || true
}
trap 'stop_all; keep_logs; rm -rf "$work"' EXIT

wait_for_line() {
    local file=$1 pattern=$2 waited=0
    until grep -q -- "$pattern" "$file" 2>/dev/null; do
        [ "$waited" -lt 300 ] || { echo "g2g: no '$pattern' in $file" >&2; cat "$file" >&2; return 1; }
        sleep 0.1
        waited=$((waited + 1))
    done
}

# Starts a 1920x1080 Xvfb; its display name goes into the variable named $1.
# A server that ends right after it named its display (another one took the
# number at the same moment) is started again, up to three times.
start_xvfb() {
    local file="$work/display.$1" try pid
    for try in 1 2 3; do
        rm -f "$file"
        Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$file" >"$work/xvfb.$1.log" 2>&1 &
        pid=$!
        pids+=("$pid")
        wait_for_line "$file" '[0-9]'
        printf -v "$1" ':%s' "$(head -n 1 "$file")"
        sleep 0.5
        kill -0 "$pid" 2>/dev/null && [ -S "/tmp/.X11-unix/X$(head -n 1 "$file")" ] && return 0
        echo "g2g: Xvfb for $1 ended at once (try $try):" >&2
        tail -n 3 "$work/xvfb.$1.log" >&2
    done
    return 1
}

# CPU ticks of a process; 0 once it has ended (the run then says so).
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
# alive SYSTEM PID...: whether all of them still run; says which one ended.
alive() {
    local system=$1 pid
    shift
    for pid in "$@"; do
        kill -0 "$pid" 2>/dev/null && continue
        echo "g2g: a program of $system ($(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null || echo "pid $pid")) has ended; see its log" >&2
        return 1
    done
}
sent_bytes() {
    ss -tinH state established "( sport = :$1 )" | grep -o 'bytes_sent:[0-9]*' | cut -d: -f2 |
        awk '{s += $1} END {print s + 0}'
}
hz=$(getconf CLK_TCK)

# measure SYSTEM SCENARIO HOST_PID VIEWER_PID PORT
measure() {
    local t0 t1 h0 h1 v0 v1 b0 b1 line
    t0=$(date +%s.%N); h0=$(cpu_ticks "$3"); v0=$(cpu_ticks "$4"); b0=$(sent_bytes "$5")
    line=$(G2G_SAMPLES="$work/$1.$2.samples" "$build/bench/g2g_meter" "$host_display" "$viewer_display" "$samples") ||
        { echo "g2g: the meter failed for $1 $2" >&2; return 0; }
    t1=$(date +%s.%N); h1=$(cpu_ticks "$3"); v1=$(cpu_ticks "$4"); b1=$(sent_bytes "$5")
    alive "$1" "$3" "$4" || return 0
    echo "$1 $2 $line" | awk -v t0="$t0" -v t1="$t1" -v h=$((h1 - h0)) -v v=$((v1 - v0)) \
        -v b=$((b1 - b0)) -v hz="$hz" \
        '{t = t1 - t0; printf "%s %s %s %s %.1f %.1f %.3f %s\n", $1, $2, $5, $8, 100 * h / hz / t, 100 * v / hz / t,
          b * 8 / t / 1e6, $13}' >>"$work/results"
    tail -n 1 "$work/results"
}

# split SYSTEM: the stages of the still screen, from the meter's samples
# (paint and seen times) and the viewer's pictures (capture, wake and
# present times, all on the same steady clock). The picture of a sample is
# the first one captured after the paint. The host's capture time reaches the
# viewer through the session's clock offset, which is good to a fraction of
# the round trip on loopback.
split() {
    local samples="$work/$1.still.samples" pictures="$work/$1.pictures"
    [ -s "$samples" ] && [ -s "$pictures" ] || return 0
    awk -v name="$1" '
        function median(a, n,    i, j, t) {
            for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
            return n ? a[int((n + 1) / 2)] / 1000 : 0
        }
        FNR == 1 { file++ }
        file == 1 && $2 > 0 { paint[++samples] = $1; seen[samples] = $2 }
        file == 2 { capture[++pictures] = $1; woke[pictures] = $2; shown[pictures] = $3 }
        END {
            k = 1
            for (i = 1; i <= samples; i++) {
                while (k <= pictures && capture[k] <= paint[i]) k++
                # The meter may see the picture just before the present returns;
                # a picture shown long after the sample belongs to a later one.
                if (k > pictures || shown[k] > seen[i] + 50000) continue
                n++; grab[n] = capture[k] - paint[i]; path[n] = woke[k] - capture[k]
                draw[n] = shown[k] - woke[k]; tail[n] = seen[i] - shown[k]
            }
            if (n) printf "%-6s still, p50 of %d samples: change to grab %.2f ms, grab to the viewer woken (encode, transfer, decode) %.2f ms, upload and present %.2f ms, present to seen %.2f ms\n",
                name, n, median(grab, n), median(path, n), median(draw, n), median(tail, n)
        }' "$samples" "$pictures" >>"$work/splits"
}

# start_qev_host SYSTEM PORT [OPTION...]: qev-connect-host on the host's
# screen with the benchmark's password; its pid goes into host_pid.
start_qev_host() {
    local system=$1 port=$2
    shift 2
    printf 'bench-password\n' | DISPLAY=$host_display QEV_SOFTWARE_ENCODER=1 "$build/bin/qev-connect-host" \
        --listen "127.0.0.1:$port" --config-dir "$work/$system.config" --password - "$@" \
        >"$work/$system.host.log" 2>&1 &
    host_pid=$!
    pids+=("$host_pid")
    wait_for_line "$work/$system.host.log" '^listening on '
}

# run SYSTEM: starts the two screens, the server and the viewer, then
# measures the still and the scrolling screen.
run() {
    local system=$1 port=$2 host_pid viewer_pid painter
    start_xvfb host_display
    start_xvfb viewer_display
    DISPLAY=$host_display "$build/bench/x_painter" 0 &
    painter=$!
    pids+=("$painter")
    case $system in
    ref)
        X0tigervnc -display "$host_display" -rfbport "$port" -localhost -SecurityTypes None \
            >"$work/$system.host.log" 2>&1 &
        host_pid=$!
        pids+=("$host_pid")
        wait_for_line "$work/$system.host.log" "Listening"
        DISPLAY=$viewer_display vncviewer -FullScreen -SecurityTypes None "127.0.0.1::$port" \
            >"$work/$system.viewer.log" 2>&1 &
        viewer_pid=$!
        pids+=("$viewer_pid")
        ;;
    qev*)
        local fps=${system#qev} extra=()
        [ "$fps" = 30 ] || extra=(--fps "$fps")
        start_qev_host "$system" "$port" "${extra[@]}"
        printf 'bench-password\n' | DISPLAY=$viewer_display G2G_PICTURES="$work/$system.pictures" \
            "$build/bench/g2g_viewer" "127.0.0.1:$port" \
            >"$work/$system.viewer.log" 2>&1 &
        viewer_pid=$!
        pids+=("$viewer_pid")
        ;;
    app*)
        local app_fps=${system#app} app_extra=()
        [ -z "$app_fps" ] || app_extra=(--fps "$app_fps")
        start_qev_host "$system" "$port" "${app_extra[@]}"
        DISPLAY=$viewer_display QEV_CONNECT_PASSWORD=bench-password "$build/bin/qev-connect" --session \
            --connect "127.0.0.1:$port" --size 1920x1080 --config-dir "$work/$system.viewer.config" \
            >"$work/$system.viewer.log" 2>&1 &
        viewer_pid=$!
        pids+=("$viewer_pid")
        ;;
    esac
    sleep 2
    alive "$system" "$host_pid" "$viewer_pid" || { stop_all; keep_logs; return; }
    case " ${G2G_SCENARIOS:-still scroll30} " in *" still "*)
        measure "$system" still "$host_pid" "$viewer_pid" "$port" ;;
    esac
    case " ${G2G_SCENARIOS:-still scroll30} " in *" scroll30 "*)
        kill -TERM "$painter"
        DISPLAY=$host_display "$build/bench/x_painter" 30 &
        pids+=("$!")
        sleep 2
        measure "$system" scroll30 "$host_pid" "$viewer_pid" "$port" ;;
    esac
    stop_all
    case $system in qev*) split "$system" ;; esac
    keep_logs
}

echo "system scenario p50_ms p90_ms host_cpu% viewer_cpu% Mbit/s missed"
# A loopback port that nothing listens on, from a start number on.
free_port() {
    local port=$1
    while ss -ltnH "( sport = :$port )" | grep -q .; do port=$((port + 1)); done
    echo "$port"
}

port=47900
systems=${G2G_SYSTEMS:-ref qev30 qev60 app app60}
for system in $systems; do
    port=$(free_port "$port")
    run "$system" "$port"
    port=$((port + 1))
done

echo
echo "ratios to the reference in the same scenario (below 1 is better):"
awk -v systems="$systems" '
    { seen[$1 "/" $2] = 1; p50[$1 "/" $2] = $3; p90[$1 "/" $2] = $4; host[$1 "/" $2] = $5; viewer[$1 "/" $2] = $6; mbit[$1 "/" $2] = $7 }
    function r(a, b) { return b > 0 ? sprintf("%.2f", a / b) : "-" }
    # A goal is judged only when every row it needs was measured.
    function goal(text, needed, ok,    keys, i, n) {
        n = split(needed, keys, " ")
        for (i = 1; i <= n; i++) if (!(keys[i] in seen)) { printf "  %s not measured\n", text; return }
        printf "  %s %s\n", text, ok ? "met" : "NOT met"
    }
    END {
        n = split(systems, list, " ")
        split("still scroll30", scenarios, " ")
        for (i = 1; i <= n; i++) for (j = 1; j <= 2; j++) {
            k = list[i] "/" scenarios[j]; ref = "ref/" scenarios[j]
            if (list[i] == "ref" || !(k in p50)) continue
            printf "%-16s p50 %s  p90 %s  host CPU %s  viewer CPU %s  Mbit/s %s\n", k, r(p50[k], p50[ref]),
                r(p90[k], p90[ref]), r(host[k], host[ref]), r(viewer[k], viewer[ref]), r(mbit[k], mbit[ref])
        }
        print ""
        print "goals:"
        goal("still at defaults, p50 below the reference:     ", "qev30/still ref/still", p50["qev30/still"] < p50["ref/still"])
        goal("scrolling at 60 fps, p50 below the reference:    ", "qev60/scroll30 ref/scroll30", p50["qev60/scroll30"] < p50["ref/scroll30"])
        goal("at most half the bandwidth (still 30, scroll 60):", "qev30/still qev60/scroll30 ref/still ref/scroll30",
             mbit["qev30/still"] <= mbit["ref/still"] / 2 && mbit["qev60/scroll30"] <= mbit["ref/scroll30"] / 2)
        goal("host CPU below the reference (both):             ", "qev30/still qev60/scroll30 ref/still ref/scroll30",
             host["qev30/still"] < host["ref/still"] && host["qev60/scroll30"] < host["ref/scroll30"])
        goal("viewer CPU below the reference (both):           ", "qev30/still qev60/scroll30 ref/still ref/scroll30",
             viewer["qev30/still"] < viewer["ref/still"] && viewer["qev60/scroll30"] < viewer["ref/scroll30"])
        goal("app: p50 below the reference, still:             ", "app/still ref/still", p50["app/still"] < p50["ref/still"])
        goal("app: p50 below the reference, scrolling:         ", "app/scroll30 ref/scroll30", p50["app/scroll30"] < p50["ref/scroll30"])
        goal("app: at most half the bandwidth, scrolling:      ", "app/scroll30 ref/scroll30", mbit["app/scroll30"] <= mbit["ref/scroll30"] / 2)
        goal("app at 60 fps: p50 below the reference, scrolling:", "app60/scroll30 ref/scroll30", p50["app60/scroll30"] < p50["ref/scroll30"])
    }' "$work/results"
if [ -s "$work/splits" ]; then
    echo
    echo "where the time goes:"
    cat "$work/splits"
fi
