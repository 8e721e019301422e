#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian 12 machine, then configures and
# builds the given presets (default: "default"). Safe to run again: installs only what is missing
# and stays quiet when nothing is. Every step it takes is one line on standard error (the build's
# progress a line per tenth, or one line rewritten in place on a terminal), and the last line
# says how long it took; the tools' own chatter goes to a log that is shown only on failure.
set -euo pipefail
cd "$(dirname "$0")/.."

# What each group of packages is for, then the packages.
package_groups=(
    "the C++ build:build-essential cmake ninja-build pkg-config git ccache"
    "the sanitizer and fuzzing builds:clang-14 libclang-rt-14-dev"
    "the tests and benchmarks:libgtest-dev libgmock-dev libbenchmark-dev"
    "the programs' libraries:libasio-dev nlohmann-json3-dev liburiparser-dev libsoxr-dev libicu-dev"
    "the Linux audio capture and its private test servers (PulseAudio, and PipeWire with its PulseAudio server):libpulse-dev pulseaudio pulseaudio-utils pipewire pipewire-pulse wireplumber"
    "speech recognition (PocketSphinx, US English):libpocketsphinx-dev libsphinxbase-dev pocketsphinx-en-us pocketsphinx-testdata"
    "translation (apertium, English-Spanish) and test speech:apertium apertium-eng-spa espeak-ng"
    "the demo's spoken clip:flite sox"
    "the host and the addon:nodejs npm"
    "the addon's Linux sign-in (opening the user's browser, URL-scheme handlers, the desktop portal over D-Bus, the X window check):xdg-utils libdbus-1-dev libxcb1-dev"
    "the Linux sign-in's tests (a private X server and session bus):xvfb x11-utils dbus-daemon"
)

started=$SECONDS
did_something=
log=$(mktemp)
trap 'rm -f "$log" "$log.built"' EXIT

step() {
    did_something=1
    echo "setup: $*" >&2
}

# Runs a command with its output in the log; on failure the log is shown and setup stops.
quietly() {
    if ! "$@" >"$log" 2>&1; then
        echo "setup: failed: $*" >&2
        cat "$log" >&2
        exit 1
    fi
}

installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

# Node.js may come from outside Debian's archive; a working node and npm on PATH is enough.
have_node=
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 && have_node=1
missing=()
for group in "${package_groups[@]}"; do
    purpose=${group%%:*}
    group_missing=()
    for package in ${group#*:}; do
        [[ -n $have_node && ($package == nodejs || $package == npm) ]] && continue
        installed "$package" || group_missing+=("$package")
    done
    if ((${#group_missing[@]} > 0)); then
        step "Debian packages for $purpose: ${group_missing[*]}"
        missing+=("${group_missing[@]}")
    fi
done
if ((${#missing[@]} > 0)); then
    step "installing those ${#missing[@]} packages with apt-get (a few minutes on a fresh machine)"
    export DEBIAN_FRONTEND=noninteractive
    quietly apt-get update -q
    quietly apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The addon's build headers (node-addon-api, node-api-headers) come from npm, pinned by the
# committed lock file; the stamp keeps a second run quiet and offline.
addon_dir=web-auth-addon
if ! cmp -s "$addon_dir/package-lock.json" "$addon_dir/node_modules/.norvi-installed-lock"; then
    step "installing the addon's build headers with npm ci (node-addon-api, node-api-headers)"
    quietly bash -c "cd '$addon_dir' && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error"
    cp "$addon_dir/package-lock.json" "$addon_dir/node_modules/.norvi-installed-lock"
fi

# TypeScript and Node's typings for the packaging test's typed host, pinned the same way.
typed_host_dir=tests/packaging/typed-host
if ! cmp -s "$typed_host_dir/package-lock.json" "$typed_host_dir/node_modules/.norvi-installed-lock"; then
    step "installing the packaging test's TypeScript checker with npm ci (typescript, @types/node)"
    quietly bash -c "cd '$typed_host_dir' && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error"
    cp "$typed_host_dir/package-lock.json" "$typed_host_dir/node_modules/.norvi-installed-lock"
fi

# Shows the build's progress from ninja's "[done/all]" lines: rewritten in place on a terminal,
# otherwise a line at each further tenth. Other lines (warnings, errors) pass through. The step's
# own line comes with the first piece of work, so that a build with nothing to do stays quiet
# (ninja's dry run cannot tell: it always lists the glob check and CMake's re-run).
progress() {
    local preset=$1 build_dir=$2 terminal=0
    [[ -t 2 ]] && terminal=1
    awk -v preset="$preset" -v dir="$build_dir" -v terminal="$terminal" -v jobs="$(nproc)" \
        -v marker="$log.built" '
        function say(text) { printf "%s", text > "/dev/stderr"; fflush("/dev/stderr") }
        /Re-checking globbed directories/ { next }
        match($0, /^\[[0-9]+\/[0-9]+\] /) {
            if (!started) {
                say(sprintf("setup: building %s in %s/ (ninja on %d cores; a compiler cache makes a rebuild quick)\n",
                            preset, dir, jobs))
                printf "" > marker
                started = 1
            }
            split(substr($0, 2, RLENGTH - 3), n, "/")
            percent = int(100 * n[1] / n[2])
            if (terminal) {
                say(sprintf("\rsetup: building %s: %d%% (%d of %d steps)", preset, percent, n[1], n[2]))
                shown = 1
            } else if (percent >= mark || n[1] == n[2]) {
                say(sprintf("setup: building %s: %d%% (%d of %d steps)\n", preset, percent, n[1], n[2]))
                while (mark <= percent) mark += 10
            }
            next
        }
        /^ninja: no work to do/ { next }
        { if (shown) { say("\n"); shown = 0 } print > "/dev/stderr" }
        END { if (shown) say("\n") }'
}

presets=("$@")
((${#presets[@]} > 0)) || presets=(default)
for preset in "${presets[@]}"; do
    build_dir=build
    [[ $preset == default ]] || build_dir="build-$preset"
    if [[ ! -f $build_dir/CMakeCache.txt ]]; then
        step "configuring the $preset build in $build_dir/ (cmake)"
        quietly cmake --preset "$preset"
    fi
    # With pipefail the build's own status decides.
    cmake --build --preset "$preset" | progress "$preset" "$build_dir"
    [[ -f $log.built ]] && did_something=1
done

if [[ -n $did_something ]]; then
    elapsed=$((SECONDS - started))
    echo "setup: done in $((elapsed / 60)) min $((elapsed % 60)) s" >&2
fi
