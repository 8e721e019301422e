#!/usr/bin/env bash
# Starts or stops the private audio server the audio backend tests run against:
#   scripts/test-audio-server.sh start DIR [pulseaudio|pipewire]   prints the variable to export
#   scripts/test-audio-server.sh stop DIR
# "pulseaudio" (the default) runs PulseAudio; "pipewire" runs PipeWire with WirePlumber and its
# PulseAudio server, pipewire-pulse. Either way the clients reach it at unix:DIR/native, and it
# has two null sinks, "speaker" (the default sink) and "micfeed", and a source "testmic" that
# hears the monitor of "micfeed" (the default source): what a player plays into "micfeed" is what
# the microphone hears. Everything lives in DIR (runtime, configuration and state directories,
# socket, logs, PIDs); nothing needs D-Bus, a device or the user's session. stop ends whatever
# start started in DIR and returns once those processes are gone. Both are idempotent and quiet.
set -euo pipefail
action=${1:?start or stop}
dir=${2:?directory}
server=${3:-pulseaudio}
socket="$dir/native"

# Alive: the process exists and is no zombie (a daemon whose parent went away may wait to be
# reaped, and kill -0 would still count it).
alive() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    stat=${stat##*) }
    [[ ${stat:0:1} != Z ]]
}

stop_pid() {
    local file=$1
    [[ -f $file ]] || return 0
    local pid
    pid=$(cat "$file")
    if alive "$pid"; then
        kill "$pid" 2>/dev/null || true
        for _ in $(seq 50); do alive "$pid" || break; sleep 0.1; done
        if alive "$pid"; then
            kill -KILL "$pid" 2>/dev/null || true
            for _ in $(seq 50); do alive "$pid" || break; sleep 0.1; done
        fi
    fi
    rm -f "$file"
}

stop_all() {
    local file
    for file in "$dir"/keepalive-*.pid; do [[ -e $file ]] && stop_pid "$file"; done
    # Clients before the daemon they talk to.
    stop_pid "$dir/pulse-server.pid"
    stop_pid "$dir/session-manager.pid"
    stop_pid "$dir/server.pid"
    rm -f "$dir/server.kind"
}

# Standard error stays reachable from inside the waits, which silence the commands they run.
exec 3>&2

fail() {
    echo "test-audio-server: $*" >&3
    stop_all
    exit 1
}

pulse() {
    PULSE_SERVER="unix:$socket" "$@"
}

# Waits up to ten seconds for a command to succeed.
wait_for() {
    for _ in $(seq 100); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}

start_pulseaudio() {
    mkdir -p "$dir/runtime" "$dir/home"
    cat >"$dir/server.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$socket
load-module module-null-sink sink_name=speaker rate=48000 sink_properties=device.description=Test_Speaker
load-module module-null-sink sink_name=micfeed rate=48000 sink_properties=device.description=Test_Microphone_Feed
load-module module-remap-source master=micfeed.monitor source_name=testmic source_properties=device.description=Test_Microphone
set-default-sink speaker
set-default-source testmic
PA
    HOME="$dir/home" PULSE_RUNTIME_PATH="$dir/runtime" XDG_RUNTIME_DIR="$dir/runtime" \
        pulseaudio -n --daemonize=no --use-pid-file=no --exit-idle-time=-1 --disallow-exit \
        --log-target=file:"$dir/server.log" -F "$dir/server.pa" </dev/null >/dev/null 2>&1 &
    echo $! >"$dir/server.pid"
    wait_for pulse pactl info || fail "the server did not start; see $dir/server.log"
}

# The PipeWire daemons run with an environment of their own: every directory they read or write
# is in DIR, and they see no D-Bus, display or other audio server.
run_private() {
    local log=$1
    shift
    env -i PATH="$PATH" LANG=C.UTF-8 HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" \
        XDG_CONFIG_HOME="$dir/config" XDG_STATE_HOME="$dir/state" XDG_DATA_HOME="$dir/data" \
        "$@" </dev/null >"$dir/$log" 2>&1 &
}

# A null sink of PipeWire's as a context object: null_sink NAME DESCRIPTION.
null_sink() {
    cat <<CONF
    { factory = adapter
        args = {
            factory.name = support.null-audio-sink
            node.name = $1
            node.description = $2
            media.class = Audio/Sink
            audio.position = [ FL FR ]
            audio.rate = 48000
            session.suspend-timeout-seconds = 0
        }
    }
CONF
}

# The plugins every PipeWire daemon here loads.
spa_libs='context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.* = support/libspa-support
}'

write_pipewire_configuration() {
    mkdir -p "$dir/runtime" "$dir/home" "$dir/config/pipewire" "$dir/state" "$dir/data" \
        "$dir/config/wireplumber/main.lua.d"
    chmod 700 "$dir/runtime"
    # No real-time module: where the user may not raise priorities it asks RTKit over D-Bus,
    # and the tests need no real-time threads. A quantum of 256 frames at 48 kHz keeps the
    # sinks' latency near PulseAudio's with its 10 ms listeners. The sinks never suspend, so
    # that a new stream is heard at once.
    cat >"$dir/config/pipewire/pipewire.conf" <<CONF
context.properties = {
    core.daemon = true
    core.name = pipewire-0
    link.max-buffers = 16
    default.clock.rate = 48000
    default.clock.allowed-rates = [ 48000 ]
    default.clock.quantum = 256
    default.clock.min-quantum = 256
    default.clock.max-quantum = 1024
    mem.allow-mlock = false
    log.level = 2
}
$spa_libs
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-client-device }
    { name = libpipewire-module-access }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
    { name = libpipewire-module-session-manager }
    { name = libpipewire-module-loopback
        args = {
            node.description = Test_Microphone
            audio.position = [ FL FR ]
            capture.props = {
                node.name = testmic.capture
                stream.capture.sink = true
                target.object = micfeed
                node.dont-reconnect = true
            }
            playback.props = {
                node.name = testmic
                node.description = Test_Microphone
                media.class = Audio/Source
                audio.position = [ FL FR ]
                session.suspend-timeout-seconds = 0
            }
        }
    }
]
context.objects = [
    { factory = spa-node-factory
        args = {
            factory.name = support.node.driver
            node.name = Dummy-Driver
            node.group = pipewire.dummy
            priority.driver = 20000
        }
    }
$(null_sink speaker Test_Speaker)
$(null_sink micfeed Test_Microphone_Feed)
]
CONF
    cat >"$dir/config/pipewire/pipewire-pulse.conf" <<CONF
context.properties = {
    log.level = 2
}
$spa_libs
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-protocol-pulse }
]
pulse.properties = {
    server.address = [ "unix:$socket" ]
}
CONF
    # WirePlumber's own configuration, less its real-time module and its Bluetooth part; the
    # fragment switches off the device monitors and the Flatpak portal, which all need D-Bus
    # or hardware.
    cat >"$dir/config/wireplumber/wireplumber.conf" <<CONF
context.properties = {
    log.level = 2
    wireplumber.script-engine = lua-scripting
}
$spa_libs
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-client-device }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-session-manager }
]
wireplumber.components = [
    { name = libwireplumber-module-lua-scripting, type = module }
    { name = main.lua, type = config/lua }
    { name = policy.lua, type = config/lua }
]
CONF
    cat >"$dir/config/wireplumber/main.lua.d/60-private-test-server.lua" <<CONF
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
default_access.properties["enable-flatpak-portal"] = false
CONF
}

# Ends the start at once when one of the daemons started so far has exited.
pipewire_daemons_running() {
    local daemon file program
    for daemon in server:pipewire session-manager:wireplumber pulse-server:pipewire-pulse; do
        file=$dir/${daemon%%:*}.pid
        program=${daemon#*:}
        [[ ! -f $file ]] || alive "$(cat "$file")" || fail "$program exited; see $dir/$program.log"
    done
}

start_pipewire() {
    write_pipewire_configuration
    rm -f "$socket"
    run_private pipewire.log pipewire
    echo $! >"$dir/server.pid"
    socket_ready() { pipewire_daemons_running && test -S "$dir/runtime/pipewire-0"; }
    wait_for socket_ready || fail "PipeWire did not start; see $dir/pipewire.log"
    run_private wireplumber.log wireplumber
    echo $! >"$dir/session-manager.pid"
    run_private pipewire-pulse.log pipewire-pulse
    echo $! >"$dir/pulse-server.pid"
    pulse_ready() { pipewire_daemons_running && pulse pactl info; }
    wait_for pulse_ready || fail "pipewire-pulse did not start; see $dir/pipewire-pulse.log"
    # The defaults live in WirePlumber's metadata, which it may not have made yet.
    defaults_set() {
        pipewire_daemons_running && pulse pactl set-default-sink speaker &&
            pulse pactl set-default-source testmic &&
            pulse pactl info | grep -qx 'Default Sink: speaker' &&
            pulse pactl info | grep -qx 'Default Source: testmic'
    }
    wait_for defaults_set || fail "WirePlumber did not take the default devices; see $dir/wireplumber.log"
}

case $action in
start)
    case $server in
    pulseaudio | pipewire) ;;
    *)
        echo "usage: $0 start DIR [pulseaudio|pipewire]" >&2
        exit 2
        ;;
    esac
    mkdir -p "$dir"
    if [[ -f $dir/server.pid ]] && alive "$(cat "$dir/server.pid")"; then
        running=$(cat "$dir/server.kind" 2>/dev/null || echo pulseaudio)
        if [[ $running != "$server" ]]; then
            echo "test-audio-server: $dir already runs $running; stop it first" >&2
            exit 1
        fi
        echo "NORVI_TEST_PULSE_SERVER=unix:$socket"
        exit 0
    fi
    stop_all
    echo "$server" >"$dir/server.kind"
    "start_$server"
    # An idle PulseAudio null sink sleeps for up to two seconds before it notices a new stream;
    # a low-latency listener on each keeps them rendering in small steps. PipeWire's sinks get
    # the same listeners, so that the tests meet a running graph on either server.
    for sink in speaker micfeed; do
        PULSE_SERVER="unix:$socket" parec -d "$sink.monitor" --latency-msec=10 \
            --property=application.id=org.norvi.test-keepalive </dev/null >/dev/null 2>&1 &
        echo $! >"$dir/keepalive-$sink.pid"
    done
    # A sink notices the listener only once its current (long) sleep is over: wait until both
    # deliver audio in time.
    for sink in speaker micfeed; do
        for _ in $(seq 25); do
            bytes=$(pulse timeout 0.3 parec -d "$sink.monitor" --latency-msec=10 \
                --format=s16le --rate=48000 --channels=2 2>/dev/null | wc -c || true)
            ((bytes >= 20000)) && break
            sleep 0.1
        done
    done
    echo "NORVI_TEST_PULSE_SERVER=unix:$socket"
    ;;
stop)
    stop_all
    ;;
*)
    echo "usage: $0 start DIR [pulseaudio|pipewire] | stop DIR" >&2
    exit 2
    ;;
esac
