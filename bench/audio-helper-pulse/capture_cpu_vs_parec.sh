#!/usr/bin/env bash
# CPU of the whole helper as a host runs it, `norvi-audio-helper tap-stream --duration S >
# /dev/null`, against parec recording the same audio (the sink's monitor, 48 kHz stereo float,
# to /dev/null) over the same time: once with --latency-msec=10, the fragments our capture asks
# for, and once with parec's defaults. A private audio server, N players of noise into "speaker"
# (started outside this script's process tree: the helper leaves out its parent's).
#
#   bench/audio-helper-pulse/capture_cpu_vs_parec.sh [--server pulseaudio|pipewire]
#       [--players N] [--runs R] [--seconds S] [--helper PATH] [--threads]
#
# Each run measures every process over the same window, from a second after the start to a
# second before the helper's end (the CPU time of all its threads, /proc/PID/task/*/schedstat),
# and prints CPU seconds per hour of each and the ratio helper / parec (10 ms); then the median,
# the least and the most of the runs, and the load average. --threads also prints the helper's
# threads: CPU per hour and voluntary context switches per second.
set -euo pipefail
cd "$(dirname "$0")/../.."
server=pulseaudio
players=1
runs=5
seconds=20
helper=build/bin/norvi-audio-helper
threads=0
usage() {
    echo "usage: $0 [--server pulseaudio|pipewire] [--players N] [--runs R] [--seconds S] [--helper PATH] [--threads]" >&2
    exit 2
}
while (($#)); do
    case $1 in
    --server) server=${2:-}; shift 2 || usage ;;
    --players) players=${2:-}; shift 2 || usage ;;
    --runs) runs=${2:-}; shift 2 || usage ;;
    --seconds) seconds=${2:-}; shift 2 || usage ;;
    --helper) helper=${2:-}; shift 2 || usage ;;
    --threads) threads=1; shift ;;
    *) usage ;;
    esac
done
[[ $server == pulseaudio || $server == pipewire ]] || usage
[[ $players =~ ^[0-9]+$ && $runs =~ ^[1-9][0-9]*$ && $seconds =~ ^[1-9][0-9]*$ ]] || usage
((seconds >= 4)) || { echo "capture_cpu_vs_parec: --seconds must be at least 4" >&2; exit 2; }
[[ -x $helper ]] || { echo "capture_cpu_vs_parec: no helper at $helper" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/norvi-cpu-vs-parec.XXXXXX")
server_dir="$work/server"
stop_players() {
    local file
    for file in "$work"/player-*.pid; do
        [[ -e $file ]] && kill -KILL -- "-$(cat "$file")" 2>/dev/null
        rm -f "$file"
    done
}
trap 'stop_players; scripts/test-audio-server.sh stop "$server_dir"; rm -rf "$work"' EXIT
server_variable=$(setsid -w scripts/test-audio-server.sh start "$server_dir" "$server")
export PULSE_SERVER="${server_variable#*=}"
unset NORVI_SIMULATION

# A player of noise in a session of its own, whose starter exits at once: it is nobody's
# descendant here. Its PID (the session's) goes to a file.
for index in $(seq "$players"); do
    (setsid sh -c 'echo $$ >"$1"; exec sh -c "head -c 1000000000 /dev/urandom |
        pacat --latency-msec=20 --raw --format=s16le --rate=48000 --channels=2 -d speaker"' \
        sh "$work/player-$index.pid" </dev/null >/dev/null 2>&1 &)
done
sleep 0.5

# CPU nanoseconds of every thread of a process so far.
cpu_of() {
    local total=0 file value
    for file in /proc/"$1"/task/*/schedstat; do
        read -r value _ 2>/dev/null <"$file" || continue
        total=$((total + value))
    done
    echo "$total"
}

# Thread ID, name, CPU nanoseconds and voluntary switches of every thread of the helper.
threads_of() {
    local task name run switches
    for task in /proc/"$1"/task/*; do
        name=$(cat "$task/comm" 2>/dev/null) || continue
        read -r run _ 2>/dev/null <"$task/schedstat" || continue
        switches=$(sed -n 's/^voluntary_ctxt_switches:\s*//p' "$task/status" 2>/dev/null) || continue
        echo "${task##*/} $name $run $switches"
    done
}

per_hour() { awk -v ns="$1" -v s="$2" 'BEGIN { printf "%.2f", ns / 1e9 / s * 3600 }'; }

echo "cpu vs parec: audio server $(LC_ALL=C pactl info | sed -n 's/^Server Name: //p'), $players players, $runs runs of $seconds s, helper $helper"
echo "cpu vs parec: load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%4s  %12s  %12s  %14s  %7s  %8s\n' run helper_s/h parec10_s/h parec_dflt_s/h ratio streams
results=()
for run in $(seq "$runs"); do
    parec -d speaker.monitor --raw --format=float32le --rate=48000 --channels=2 --latency-msec=10 >/dev/null &
    parec10=$!
    parec -d speaker.monitor --raw --format=float32le --rate=48000 --channels=2 >/dev/null &
    parec_default=$!
    "$helper" tap-stream --duration "$seconds" >/dev/null 2>"$work/helper.err" &
    helper_pid=$!
    sleep 1
    window=$((seconds - 2))
    h0=$(cpu_of "$helper_pid") p0=$(cpu_of "$parec10") d0=$(cpu_of "$parec_default")
    ((threads)) && threads_of "$helper_pid" >"$work/threads-before"
    streams=$(pactl list short source-outputs | wc -l)
    sleep "$window"
    h1=$(cpu_of "$helper_pid") p1=$(cpu_of "$parec10") d1=$(cpu_of "$parec_default")
    ((threads)) && threads_of "$helper_pid" >"$work/threads-after"
    wait "$helper_pid" || { echo "capture_cpu_vs_parec: the helper failed:" >&2; cat "$work/helper.err" >&2; exit 1; }
    kill "$parec10" "$parec_default"
    wait "$parec10" "$parec_default" 2>/dev/null || true
    h=$(per_hour $((h1 - h0)) "$window") p=$(per_hour $((p1 - p0)) "$window") d=$(per_hour $((d1 - d0)) "$window")
    ratio=$(awk -v a="$h" -v b="$p" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
    printf '%4d  %12s  %12s  %14s  %7s  %8s\n' "$run" "$h" "$p" "$d" "$ratio" "$streams"
    results+=("$h $p $d $ratio")
    if ((threads)); then
        join <(sort "$work/threads-before") <(sort "$work/threads-after") |
            awk -v s="$window" '{ printf "      thread %s %-16s %8.2f s/h  %6.1f wakeups/s\n", $1, $2, ($6 - $3) / 1e9 / s * 3600, ($7 - $4) / s }'
    fi
done
echo "cpu vs parec: load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%s\n' "${results[@]}" | awk '
    { for (i = 1; i <= 4; i++) v[i, NR] = $i }
    END {
        split("helper_s/h parec10_s/h parec_dflt_s/h ratio", names, " ")
        for (i = 1; i <= 4; i++) {
            n = 0
            for (r = 1; r <= NR; r++) a[++n] = v[i, r]
            # insertion sort, for the median and the extremes
            for (x = 2; x <= n; x++) { t = a[x]; for (y = x - 1; y >= 1 && a[y] > t; y--) a[y + 1] = a[y]; a[y + 1] = t }
            m = n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
            printf "cpu vs parec: %-15s median %8.2f  min %8.2f  max %8.2f\n", names[i], m, a[1], a[n]
        }
    }'
