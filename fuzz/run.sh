#!/usr/bin/env bash
# Build the fuzz targets with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer (the
# core they test carries the same instrumentation) and run each for a given time.
#
#   fuzz/run.sh [SECONDS [TARGET...]]     default: 60 seconds for each of the seven targets
#
# Needs clang (Debian: apt-get install -y clang). Each target starts from its seed corpus in
# fuzz/corpus/<target> and keeps what it finds in build/fuzz/corpus/<target>; a failing input
# is saved as build/fuzz/artifacts/<target>-crash-*. Prints one line per target: executions
# per second, coverage counters, corpus size and whether it failed, with the time taken.
set -uo pipefail
cd "$(dirname "$0")/.."

SECONDS_EACH="${1:-60}"
shift || true
CXX="${CXX:-clang++}"
if ! command -v "$CXX" >/dev/null 2>&1; then
    echo "fuzz/run.sh needs clang++ (Debian: apt-get install -y clang)" >&2
    exit 2
fi
BUILD=build/fuzz
GENERATOR=()
command -v ninja >/dev/null 2>&1 && GENERATOR=(-G Ninja)
cmake -S . -B "$BUILD" "${GENERATOR[@]}" -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZELVO_CORE_ONLY=ON -DZELVO_BUILD_TESTS=OFF -DZELVO_LIBFUZZER=ON >/dev/null || exit 1
cmake --build "$BUILD" -j "${ZELVO_JOBS:-$(nproc 2>/dev/null || echo 2)}" >/dev/null || exit 1

TARGETS=("$@")
if [ ${#TARGETS[@]} -eq 0 ]; then
    for src in fuzz/fuzz_*.cpp; do TARGETS+=("$(basename "$src" .cpp)"); done
fi
mkdir -p "$BUILD/artifacts" "$BUILD/logs"
status=0
for t in "${TARGETS[@]}"; do
    mkdir -p "$BUILD/corpus/$t"
    log="$BUILD/logs/$t.log"
    start=$(date +%s%N)
    "$BUILD/fuzz/$t" -max_total_time="$SECONDS_EACH" -print_final_stats=1 \
        -artifact_prefix="$BUILD/artifacts/$t-" "$BUILD/corpus/$t" "fuzz/corpus/$t" >"$log" 2>&1
    rc=$?
    took_ms=$(( ($(date +%s%N) - start) / 1000000 ))
    execs=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
    ft=$(grep -o 'ft: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
    units=$(grep -o 'corp: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)
    if [ $rc -eq 0 ]; then verdict="ok"; else verdict="FAILED (see $log)"; status=1; fi
    printf '%-22s %8s execs/s  cov %5s  ft %6s  corpus %5s  %4d.%01ds  %s\n' \
        "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${units:-?}" $((took_ms / 1000)) $((took_ms % 1000 / 100)) "$verdict"
done
exit $status
