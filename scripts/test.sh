#!/usr/bin/env bash
# Builds and runs the whole test suite: the optimised build, then the AddressSanitizer +
# UndefinedBehaviorSanitizer build, the concurrency tests under ThreadSanitizer, and a short run
# of every fuzz target (scripts/fuzz.sh runs them long). The tests that talk to the audio server
# (label audio-server) run with the suite against a private PulseAudio server, then once more
# against a private PipeWire with its PulseAudio server (pipewire-pulse): most Linux desktops run
# the one or the other.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh default asan tsan fuzz
# One private server at a time, each in a directory of its own, stopped again on the way out.
audio_server_dir="${TMPDIR:-/tmp}/norvi-test-audio-server.$$"
stop_audio_servers() {
    local server
    for server in pulseaudio pipewire; do
        scripts/test-audio-server.sh stop "$audio_server_dir/$server"
    done
    rm -rf "$audio_server_dir"
}
trap stop_audio_servers EXIT

start_audio_server() {
    local server=$1 variable
    if ! variable=$(scripts/test-audio-server.sh start "$audio_server_dir/$server" "$server"); then
        echo "test: the private $server server did not start; its logs:" >&2
        tail -n 20 "$audio_server_dir/$server"/*.log >&2 || true
        exit 1
    fi
    export "$variable"
}

status=0
start_audio_server pulseaudio
for preset in default asan tsan fuzz; do
    echo "== tests: $preset (audio server: PulseAudio)"
    ctest --preset "$preset" -j 2 || status=1
done
scripts/test-audio-server.sh stop "$audio_server_dir/pulseaudio"

start_audio_server pipewire
for preset in default asan tsan; do
    echo "== tests: $preset, those that talk to the audio server (audio server: PipeWire)"
    ctest --preset "$preset" -j 2 -L audio-server || status=1
done
exit $status
