#!/usr/bin/env bash
# Word error rate of the main job, on the real road: each run is `scripts/demo.sh --json` (a
# private PulseAudio server, the clip flite speaks, tap-stream, the host, transcribe on
# PocketSphinx), and its final lines are scored against the clip's sentences. Prints every run
# and the median.
#
#   bench/demo/wer_bench.sh [runs, default 10]
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${1:-10}
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "wer_bench: runs must be a positive whole number" >&2; exit 2; }
scripts/setup.sh default
source scripts/demo-clip.sh
rates=()
for run in $(seq "$runs"); do
    result=$(scripts/demo.sh --json | node bench/demo/wer.js "${sentences[@]}")
    read -r errors words rate heard < <(node -e '
        const r = JSON.parse(process.argv[1]);
        console.log(r.errors, r.words, (100 * r.wer).toFixed(1), r.hypothesis.join(" "));' "$result")
    printf 'wer: run %d: %s %% (%s errors in %s words): %s\n' "$run" "$rate" "$errors" "$words" "$heard"
    rates+=("$rate")
done
printf '%s\n' "${rates[@]}" | sort -g | awk '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
    printf "wer: median of %d runs: %.1f %%\n", NR, m }'
