#!/usr/bin/env bash
# Runs the seeded stress test of norvi-apple-engine's transcribe over COUNT seeds from FIRST
# (default 0), spread over JOBS parallel runs (default: the number of processors). Every failing
# seed is printed with the way to run it alone again; exits 1 when any seed failed.
#
# With --pocketsphinx, runs the real recognizer (NORVI_SIMULATION unset) RUNS times instead,
# half with empty input and half with one block, pinned to one processor that another process
# keeps busy all the while: input that ends before the analyzer has started must still end
# the run.
#
#   bench/stress/engine_seeds.sh COUNT [FIRST] [JOBS]
#   bench/stress/engine_seeds.sh --pocketsphinx RUNS
set -euo pipefail
cd "$(dirname "$0")/../.."
usage() {
    echo "usage: bench/stress/engine_seeds.sh COUNT [FIRST] [JOBS]" >&2
    echo "       bench/stress/engine_seeds.sh --pocketsphinx RUNS" >&2
    exit 2
}
binary=build/bin/transcribe_stress_tests
[[ -x $binary ]] || {
    echo "engine_seeds: build first (cmake --build build --target transcribe_stress_tests)" >&2
    exit 2
}

if [[ ${1:-} == --pocketsphinx ]]; then
    runs=${2:-}
    [[ $runs =~ ^[1-9][0-9]*$ ]] || usage
    command -v taskset >/dev/null || {
        echo "engine_seeds: taskset is needed to share one processor" >&2
        exit 2
    }
    # The load: a busy loop on the processor the engine runs on, ended by its own id.
    taskset -c 0 sh -c 'while :; do :; done' &
    busy=$!
    trap 'kill "$busy" 2>/dev/null || true' EXIT
    status=0
    NORVI_STRESS_POCKETSPHINX_RUNS=$runs taskset -c 0 "$binary" \
        --gtest_filter='PocketsphinxRuns.*' || status=1
    echo "engine_seeds: $runs pocketsphinx runs on a busy processor, status $status"
    exit $status
fi

count=${1:-}
first=${2:-0}
jobs=${3:-$(nproc)}
[[ $count =~ ^[1-9][0-9]*$ && $first =~ ^[0-9]+$ && $jobs =~ ^[1-9][0-9]*$ ]] || usage
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Each job takes a contiguous share of the seeds.
share=$(((count + jobs - 1) / jobs))
pids=()
for ((job = 0; job < jobs; ++job)); do
    start=$((first + job * share))
    end=$((first + count))
    ((start < end)) || break
    size=$((end - start < share ? end - start : share))
    NORVI_STRESS_FIRST_SEED=$start NORVI_STRESS_SEEDS=$size "$binary" \
        --gtest_filter='TranscribeSeeds.*' >"$work/job-$job.log" 2>&1 &
    pids+=($!)
done
status=0
for pid in "${pids[@]}"; do
    wait "$pid" || status=1
done
failed=$(cat "$work"/job-*.log | grep -c '^seed [0-9]*:' || true)
cat "$work"/job-*.log | grep -A60 '^seed [0-9]*:' | grep -v '^\[' || true
echo "engine_seeds: $count seeds from $first, $failed failed"
exit $status
