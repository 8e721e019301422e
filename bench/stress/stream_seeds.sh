#!/usr/bin/env bash
# Runs the seeded stress test of the stream commands over COUNT seeds from FIRST (default 0),
# spread over JOBS parallel runs (default: the number of processors). Every failing seed is
# printed with the way to run it alone again; exits 1 when any seed failed.
#
#   bench/stress/stream_seeds.sh COUNT [FIRST] [JOBS]
set -euo pipefail
cd "$(dirname "$0")/../.."
count=${1:-}
first=${2:-0}
jobs=${3:-$(nproc)}
[[ $count =~ ^[1-9][0-9]*$ && $first =~ ^[0-9]+$ && $jobs =~ ^[1-9][0-9]*$ ]] || {
    echo "usage: bench/stress/stream_seeds.sh COUNT [FIRST] [JOBS]" >&2
    exit 2
}
binary=build/bin/stream_stress_tests
[[ -x $binary ]] || {
    echo "stream_seeds: build first (cmake --build build --target stream_stress_tests)" >&2
    exit 2
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Each job takes a contiguous share of the seeds; the test itself picks each seed's command.
share=$(((count + jobs - 1) / jobs))
pids=()
for ((job = 0; job < jobs; ++job)); do
    start=$((first + job * share))
    end=$((first + count))
    ((start < end)) || break
    size=$((end - start < share ? end - start : share))
    NORVI_STRESS_FIRST_SEED=$start NORVI_STRESS_SEEDS=$size "$binary" >"$work/job-$job.log" 2>&1 &
    pids+=($!)
done
status=0
for pid in "${pids[@]}"; do
    wait "$pid" || status=1
done
failed=$(cat "$work"/job-*.log | grep -c '^seed [0-9]*:' || true)
cat "$work"/job-*.log | grep -A40 '^seed [0-9]*:' | grep -v '^\[' || true
echo "stream_seeds: $count seeds from $first, $failed failed"
exit $status
