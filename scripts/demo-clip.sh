# Sourced by the demos: `sentences` and the clip flite speaks of them, each sentence followed by
# a second of silence, 48 kHz 16-bit, made once at $demo/clip.wav.
# The voice is slt, a 16 kHz unit-selection voice: PocketSphinx hears flite's default voice
# (kal, 8 kHz diphones) badly, about half the words wrong, and slt well.
demo=build/demo
demo_voice=slt
mkdir -p "$demo"
sentences=("Good morning everyone." "Let us review the numbers for this quarter." "Thank you all for listening.")
# The stamp names what the clip was made of, so that a clip of an earlier voice is made again.
demo_stamp="$demo_voice|${sentences[*]}"
if [[ ! -f $demo/clip.wav || $(cat "$demo/clip.stamp" 2>/dev/null) != "$demo_stamp" ]]; then
    parts=()
    for index in "${!sentences[@]}"; do
        flite -voice "$demo_voice" -t "${sentences[$index]}" -o "$demo/sentence$index.wav"
        sox "$demo/sentence$index.wav" -r 48000 -b 16 "$demo/part$index.wav" pad 0 1
        parts+=("$demo/part$index.wav")
    done
    sox "${parts[@]}" "$demo/clip.wav"
    printf '%s\n' "$demo_stamp" >"$demo/clip.stamp"
fi
