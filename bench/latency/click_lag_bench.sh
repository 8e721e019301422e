#!/usr/bin/env bash
# How far the capture of tap-stream lags behind the sink's own monitor, over a long run: a
# private audio server, a click track (a 5 ms burst of 2 kHz at the start of every second)
# played into "speaker", and at the same time tap-stream of the helper and parec on
# speaker.monitor. Prints the lag of each click in the capture behind the same click in the
# monitor, per minute (median, max) and how it changes through the run, and how the monitor's
# clicks drift against the track's own schedule (bench/latency/click_lag.js).
#
#   bench/latency/click_lag_bench.sh [--server pulseaudio|pipewire] [--seconds N] [--helper PATH]
#
# N is the length of the track, 300 by default; PATH the helper to run, build/bin's by default.
set -euo pipefail
cd "$(dirname "$0")/../.."
server=pulseaudio
seconds=300
helper=build/bin/norvi-audio-helper
usage() {
    echo "usage: $0 [--server pulseaudio|pipewire] [--seconds N] [--helper PATH]" >&2
    exit 2
}
while (($#)); do
    case $1 in
    --server) server=${2:-}; shift 2 || usage ;;
    --server=*) server=${1#*=}; shift ;;
    --seconds) seconds=${2:-}; shift 2 || usage ;;
    --seconds=*) seconds=${1#*=}; shift ;;
    --helper) helper=${2:-}; shift 2 || usage ;;
    --helper=*) helper=${1#*=}; shift ;;
    *) usage ;;
    esac
done
[[ $server == pulseaudio || $server == pipewire ]] || usage
[[ $seconds =~ ^[1-9][0-9]*$ ]] || usage
[[ -x $helper ]] || { echo "click_lag_bench: no helper at $helper (build it first)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/norvi-click-lag.XXXXXX")
server_dir="$work/server"
trap 'scripts/test-audio-server.sh stop "$server_dir"; rm -rf "$work"' EXIT
# One second: the burst at its start, then silence; the track repeats it after two seconds of
# silence, in which the capture opens its monitor of the new playback stream.
sox -n -r 48000 -b 16 -c 1 "$work/second.wav" synth 0.005 sine 2000 vol 0.5 pad 0 0.995
sox "$work/second.wav" "$work/track.wav" repeat $((seconds - 1)) pad 2 0
server_variable=$(setsid -w scripts/test-audio-server.sh start "$server_dir" "$server")
export PULSE_SERVER="${server_variable#*=}"
unset NORVI_SIMULATION
echo "click lag: audio server $(LC_ALL=C pactl info | sed -n 's/^Server Name: //p'), $seconds s of clicks"
node bench/latency/click_lag.js "$helper" "$work/track.wav" "$seconds"
