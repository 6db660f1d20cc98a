#!/usr/bin/env bash
# Sets up this machine (as root), builds qev-connect twice (plain, and with
# AddressSanitizer + UndefinedBehaviorSanitizer), runs every test in both
# builds, then runs each fuzz target for a short, bounded time.
#   QEV_FUZZ_SECONDS=N   seconds per fuzz target (default 20; 0 skips fuzzing,
#                        not the clang build that checks the lock annotations)
#   QEV_SKIP_SETUP=1     do not run scripts/setup.sh first
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ "${QEV_SKIP_SETUP:-0}" != 1 ]; then
    bash scripts/setup.sh
fi

# One compiler or test process per core, as far as memory allows: a
# sanitizer build's compile takes up to about 1.5 GB.
jobs=$(nproc)
mem_jobs=$(awk '/MemAvailable/ { j = int($2 / 1500000); print (j < 1 ? 1 : j) }' /proc/meminfo)
if [ "$mem_jobs" -lt "$jobs" ]; then jobs=$mem_jobs; fi
fuzz_seconds=${QEV_FUZZ_SECONDS:-20}

started=$(date +%s)
phase() {
    echo "== $1 ($(( $(date +%s) - started ))s so far)"
}

# build <dir> <targets> [cmake options...]; targets: one or more, blank-separated
build() {
    local dir=$1 targets=$2; shift 2
    phase "build: $(basename "$dir")"
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    # shellcheck disable=SC2086  # the targets are meant to be split
    cmake --build "$dir" -j "$jobs" --target $targets >"$dir.log" 2>&1 || {
        tail -n 80 "$dir.log"
        echo "build in $dir failed"
        exit 1
    }
}

status=0
run_tests() {
    local dir=$1 label=$2; shift 2
    phase "tests: $label"
    if ! (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600 "$@"); then
        status=1
    fi
}

build "$root/build" all
run_tests "$root/build" plain

# The sanitizer builds optimise less and keep line tables only: they build
# about twice as fast, and reports still name files and lines.
light=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")
build "$root/build-asan" all -DQEV_SANITIZE=ON -DQEV_BENCH=OFF "${light[@]}"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_tests "$root/build-asan" "AddressSanitizer + UndefinedBehaviorSanitizer"

# The sessions are the most threaded code: their tests also run under
# ThreadSanitizer.
build "$root/build-tsan" qev_session_tests -DQEV_TSAN=ON -DQEV_BENCH=OFF "${light[@]}"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    run_tests "$root/build-tsan" "ThreadSanitizer (session tests)" -L '^session$'

# The fuzz build is the clang build, and clang checks the lock annotations
# (-Werror=thread-safety): it compiles every library and program that carries
# them, the ones no fuzz target links too, and does so even when fuzzing is
# skipped. The benchmarks are configured in it so that clipboard_bench, which
# has a lock, can be built.
clang_targets="qev_transport qev_platform qev_files qev_link qev_session qev_session_x11 qev_tools qev-connect-probe"
# The desktop application and the service link every library of the
# application, the interface and the service, whose locks are annotated too.
clang_targets="$clang_targets qev-connect qev-connect-service clipboard_bench"
if [ "$fuzz_seconds" != 0 ]; then
    clang_targets="fuzz_all $clang_targets"
fi
CC=clang CXX=clang++ build "$root/build-fuzz" "$clang_targets" -DQEV_FUZZ=ON -DQEV_TESTS=OFF -DQEV_BENCH=ON

if [ "$fuzz_seconds" != 0 ]; then
    for target in "$root"/build-fuzz/fuzz/*_fuzz; do
        [ -x "$target" ] || continue
        name=$(basename "$target")
        corpus="$root/build-fuzz/corpus/$name"
        mkdir -p "$corpus"
        seeds="$root/fuzz/seeds/$name"
        [ -d "$seeds" ] || seeds=""
        phase "fuzz: $name (${fuzz_seconds}s)"
        if ! "$target" -max_total_time="$fuzz_seconds" -print_final_stats=0 \
                -artifact_prefix="$root/build-fuzz/" "$corpus" $seeds >"$root/build-fuzz/$name.log" 2>&1; then
            echo "fuzz target $name failed:"
            tail -n 60 "$root/build-fuzz/$name.log"
            status=1
        fi
    done
fi

phase "done"
if [ "$status" = 0 ]; then
    echo "all tests passed"
else
    echo "some tests failed"
fi
exit $status
