#!/usr/bin/env bash
# The engine's memory and CPU on babble, with the real recognizer (PocketSphinx): two voices
# flite speaks at once (slt and rms), each reading a long text of plain sentences joined with
# "and", so the speech has no pauses and the recognizer never hears an utterance end by silence.
# Runs `norvi-apple-engine transcribe --language en-US` on the first 30, 60, 120 and 240 seconds
# (those up to --seconds, and --seconds itself), each prefix its standard input from a file so it
# reads as fast as it can, after one run with no audio for a baseline. Per run it prints the
# audio seconds, the peak resident memory (MB), the engine's CPU seconds (user and system, all
# threads), CPU seconds per audio second, wall seconds, the final lines and all lines, and the
# load average at its start (bench/apple-engine/babble_runs.js samples /proc every 100 ms). The
# last line sets the longest run against the 60 s one: memory above the no-audio run and CPU per
# audio second, for a reader to see whether they stay flat. The audio is kept in build/babble/,
# and the runs use a copy of the engine made at the start.
#
#   bench/apple-engine/babble_bench.sh [--engine PATH] [--seconds 240]
set -euo pipefail
cd "$(dirname "$0")/../.."
engine=build/bin/norvi-apple-engine
seconds=240
usage() {
    echo "usage: $0 [--engine PATH] [--seconds N]" >&2
    exit 2
}
while (($# > 0)); do
    case $1 in
    --engine) (($# >= 2)) || usage; engine=$2; shift 2 ;;
    --engine=*) engine=${1#*=}; shift ;;
    --seconds) (($# >= 2)) || usage; seconds=$2; shift 2 ;;
    --seconds=*) seconds=${1#*=}; shift ;;
    *) usage ;;
    esac
done
[[ $seconds =~ ^[1-9][0-9]*$ ]] || { echo "babble_bench: --seconds must be a positive whole number" >&2; exit 2; }
if [[ ! -x $engine ]]; then
    echo "babble_bench: no engine at $engine; build it first (cmake --build --preset default)" >&2
    exit 2
fi
for tool in flite sox node getconf; do
    command -v "$tool" >/dev/null || { echo "babble_bench: $tool is missing (scripts/setup.sh installs it)" >&2; exit 2; }
done

work=build/babble
voices=(slt rms)
sentences=(
    "the meeting starts at nine" "we need more time for testing"
    "the weather is nice this week" "i will call you tomorrow morning"
    "our sales grew in the last year" "can you share your screen please"
    "the team finished the project early" "please send me the report today"
    "the train leaves from the north station" "my sister bought a new blue car"
    "the children played in the park all day" "we ate dinner at a small place by the river"
    "the printer on the second floor is broken again" "he reads the news every morning"
    "they moved to a bigger house last spring" "the store closes at six on sundays"
)
# At least four minutes, so the shorter runs reuse the audio of the full one.
length=$((seconds > 240 ? seconds : 240))
mkdir -p "$work"
stamp="${voices[*]}|${sentences[*]}|$length"
if [[ ! -f $work/babble.raw || $(cat "$work/babble.stamp" 2>/dev/null) != "$stamp" ]]; then
    rm -f "$work/babble.stamp"
    spoken_files=()
    for index in "${!voices[@]}"; do
        voice=${voices[$index]}
        # Each voice starts half a list further on: the two never say the same words together.
        from=$((index * ${#sentences[@]} / ${#voices[@]}))
        rotated=("${sentences[@]:from}" "${sentences[@]:0:from}")
        round=$(printf '%s and ' "${rotated[@]}")
        # flite speaks about four words a second; rounds are added until the text is long enough.
        rounds=$((length / 20 + 1))
        while :; do
            text=
            for ((r = 0; r < rounds; r++)); do text+=$round; done
            printf '%s%s\n' "$text" "${rotated[0]}" >"$work/$voice.txt"
            flite -voice "$voice" -f "$work/$voice.txt" -o "$work/$voice.wav"
            # The mix needs one rate; flite's voices may differ.
            sox "$work/$voice.wav" -r 16000 -c 1 -b 16 "$work/$voice-16k.wav"
            spoken=$(sox --i -D "$work/$voice-16k.wav")
            ((${spoken%.*} >= length)) && break
            rounds=$((rounds + rounds / 2 + 1))
        done
        spoken_files+=("$work/$voice-16k.wav")
    done
    sox -m "${spoken_files[@]}" -t raw -r 16000 -c 1 -b 16 -e signed-integer "$work/babble.raw" \
        trim 0 "$length"
    printf '%s\n' "$stamp" >"$work/babble.stamp"
fi
prefixes=()
for cut in 30 60 120 240; do
    ((cut < seconds)) && prefixes+=("$cut")
done
prefixes+=("$seconds")
# A copy of the engine: a rebuild while the bench runs must not mix two builds in one table.
cp -p "$engine" "$work/engine"
files=()
for cut in "${prefixes[@]}"; do
    head -c $((cut * 32000)) "$work/babble.raw" >"$work/prefix-$cut.raw"
    files+=("$work/prefix-$cut.raw")
done
echo "babble: ${voices[*]} at once, runs of ${prefixes[*]} s, engine $engine built $(date -r "$work/engine" "+%F %T")"
env -u NORVI_SIMULATION node bench/apple-engine/babble_runs.js "$work/engine" "$(getconf CLK_TCK)" "${files[@]}"
