#!/usr/bin/env bash
# Latency of the live road on the real machine: a private audio server, a clip of twelve
# sentences flite speaks (slt), each followed by two seconds of silence, tap-stream, the host,
# transcribe --language en-US --target es on PocketSphinx and apertium. Prints per utterance the
# delay from the speech's onset to its first provisional line, from its end to the final line
# and to the translation, then the median and the worst of each (bench/latency/latency.js).
# The server is PulseAudio, or with --server pipewire PipeWire with its PulseAudio server
# (scripts/test-audio-server.sh starts either).
#
#   bench/latency/latency_bench.sh [--server pulseaudio|pipewire] [host options...]
set -euo pipefail
cd "$(dirname "$0")/../.."
server=pulseaudio
case ${1:-} in
--server)
    server=${2:-}
    shift 2 || shift
    ;;
--server=*)
    server=${1#*=}
    shift
    ;;
esac
if [[ $server != pulseaudio && $server != pipewire ]]; then
    echo "usage: $0 [--server pulseaudio|pipewire] [host options...]" >&2
    exit 2
fi
scripts/setup.sh default
work=build/latency
voice=slt
source bench/latency/sentences.sh
mkdir -p "$work"
stamp="$voice|${sentences[*]}"
if [[ ! -f $work/clip.wav || $(cat "$work/clip.stamp" 2>/dev/null) != "$stamp" ]]; then
    sox -n -r 48000 -b 16 -c 1 "$work/lead.wav" trim 0 1
    parts=("$work/lead.wav")
    for index in "${!sentences[@]}"; do
        flite -voice "$voice" -t "${sentences[$index]}" -o "$work/sentence$index.wav"
        sox "$work/sentence$index.wav" -r 48000 -b 16 -c 1 "$work/part$index.wav"
        sox -n -r 48000 -b 16 -c 1 "$work/gap$index.wav" trim 0 2
        parts+=("$work/part$index.wav" "$work/gap$index.wav")
    done
    sox "${parts[@]}" "$work/clip.wav"
    # Each sentence's onset and end: the first and the last 10 ms above -40 dBFS.
    node -e '
        const fs = require("node:fs");
        const [work, ...texts] = process.argv.slice(1);
        const samples = (file) => { const b = fs.readFileSync(file); const d = b.subarray(b.indexOf("data") + 8);
                                    return new Int16Array(d.buffer, d.byteOffset, d.length >> 1); };
        let at = 1;
        const speech = texts.map((text, index) => {
            const s = samples(`${work}/part${index}.wav`);
            const loud = [];
            for (let w = 0; w + 480 <= s.length; w += 480) {
                let sum = 0;
                for (let i = w; i < w + 480; i += 1) sum += s[i] * s[i];
                if (Math.sqrt(sum / 480) > 32768 * 0.01) loud.push(w);
            }
            const entry = { text, onset: at + loud[0] / 48000, end: at + (loud.at(-1) + 480) / 48000 };
            at += s.length / 48000 + 2;
            return entry;
        });
        fs.writeFileSync(`${work}/speech.json`, JSON.stringify(speech, null, 1));' "$work" "${sentences[@]}"
    printf '%s\n' "$stamp" >"$work/clip.stamp"
fi
server_dir="${TMPDIR:-/tmp}/norvi-latency-audio-server.$$"
trap 'scripts/test-audio-server.sh stop "$server_dir"; rm -rf "$server_dir"' EXIT
server_variable=$(setsid -w scripts/test-audio-server.sh start "$server_dir" "$server")
export PULSE_SERVER="${server_variable#*=}"
unset NORVI_SIMULATION
echo "latency: audio server $(LC_ALL=C pactl info | sed -n 's/^Server Name: //p')"
node bench/latency/latency.js "$work/clip.wav" "$work/speech.json" "$@"
