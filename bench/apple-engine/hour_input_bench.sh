#!/usr/bin/env bash
# How much of a long input the engine takes in ahead of its recognizer, with the real recognizer
# (PocketSphinx): an hour (or --minutes) of speech-like audio, the twelve sentences flite (slt)
# speaks in bench/latency/latency_bench.sh, each followed by two seconds of silence, over and
# over. Starts `norvi-apple-engine transcribe --language en-US` with its standard input a pipe
# and writes the whole input into it as fast as the engine takes it. Once a second for --watch
# seconds it prints the seconds elapsed, the audio the engine has read from the pipe so far (its
# /proc/PID/io rchar), the audio it has recognised (the last final line's endMs) and its resident
# memory (MB); then it stops the engine with SIGTERM and prints the lowest and highest resident
# memory of the watch (bench/apple-engine/hour_input.js). With a bounded input queue the engine
# reads only a little more than it has recognised and its memory stays flat; with an unbounded
# one it reads the whole hour (115 MB) within seconds. The audio is kept in build/hour-input/,
# and the run uses a copy of the engine made at the start.
#
#   bench/apple-engine/hour_input_bench.sh [--engine PATH] [--minutes 60] [--watch 90]
set -euo pipefail
cd "$(dirname "$0")/../.."
engine=build/bin/norvi-apple-engine
minutes=60
watch=90
usage() {
    echo "usage: $0 [--engine PATH] [--minutes N] [--watch SECONDS]" >&2
    exit 2
}
while (($# > 0)); do
    case $1 in
    --engine) (($# >= 2)) || usage; engine=$2; shift 2 ;;
    --engine=*) engine=${1#*=}; shift ;;
    --minutes) (($# >= 2)) || usage; minutes=$2; shift 2 ;;
    --minutes=*) minutes=${1#*=}; shift ;;
    --watch) (($# >= 2)) || usage; watch=$2; shift 2 ;;
    --watch=*) watch=${1#*=}; shift ;;
    *) usage ;;
    esac
done
[[ $minutes =~ ^[1-9][0-9]*$ ]] || { echo "hour_input_bench: --minutes must be a positive whole number" >&2; exit 2; }
[[ $watch =~ ^[1-9][0-9]*$ ]] || { echo "hour_input_bench: --watch must be a positive whole number" >&2; exit 2; }
if [[ ! -x $engine ]]; then
    echo "hour_input_bench: no engine at $engine; build it first (cmake --build --preset default)" >&2
    exit 2
fi
for tool in flite sox node; do
    command -v "$tool" >/dev/null || { echo "hour_input_bench: $tool is missing (scripts/setup.sh installs it)" >&2; exit 2; }
done

work=build/hour-input
voice=slt
source bench/latency/sentences.sh
bytes=$((minutes * 60 * 32000))
mkdir -p "$work"
stamp="$voice|${sentences[*]}|$minutes"
if [[ ! -f $work/input.raw || $(cat "$work/input.stamp" 2>/dev/null) != "$stamp" ]]; then
    rm -f "$work/input.stamp" "$work/round.raw"
    # One round: every sentence, then two seconds of silence (64000 zero bytes).
    for index in "${!sentences[@]}"; do
        flite -voice "$voice" -t "${sentences[$index]}" -o "$work/sentence$index.wav"
        sox "$work/sentence$index.wav" -t raw -r 16000 -c 1 -b 16 -e signed-integer - >>"$work/round.raw"
        head -c 64000 /dev/zero >>"$work/round.raw"
    done
    round_bytes=$(stat -c %s "$work/round.raw")
    for ((i = 0; i < (bytes + round_bytes - 1) / round_bytes; i++)); do
        cat "$work/round.raw"
    done >"$work/input.raw"
    truncate -s "$bytes" "$work/input.raw"
    printf '%s\n' "$stamp" >"$work/input.stamp"
fi
# A copy of the engine: a rebuild while the bench runs must not change what it measures.
cp -p "$engine" "$work/engine"
echo "hour_input: engine $engine built $(date -r "$work/engine" "+%F %T"), watched for $watch s"
env -u NORVI_SIMULATION node bench/apple-engine/hour_input.js "$work/engine" "$work/input.raw" "$watch"
