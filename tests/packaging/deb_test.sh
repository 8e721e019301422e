#!/usr/bin/env bash
# Builds the Debian package from the built tree, unpacks it into a scratch root and runs the
# installed programs from there against the real backends: the recognizer and translator, and
# the private audio server when scripts/test.sh has started one (NORVI_TEST_PULSE_SERVER).
set -euo pipefail
build=$1
work=$2
rm -rf "$work"
mkdir -p "$work"

fail() {
    echo "deb: $*" >&2
    exit 1
}

if ! cpack --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    fail "cpack failed"
fi
debs=("$work"/norvi_*.deb)
[[ ${#debs[@]} == 1 && -f ${debs[0]} ]] || fail "expected one norvi_*.deb in $work"
deb=${debs[0]}

# Dependencies: the linked libraries (shlibdeps) and the data and programs the backends use.
depends=$(dpkg-deb --field "$deb" Depends)
echo "Depends: $depends"
names=" $(sed -E 's/ \([^)]*\)//g; s/,//g' <<<"$depends") "
for package in libc6 libstdc++6 libpulse0 libpocketsphinx3 liburiparser1 pocketsphinx-en-us \
    apertium apertium-eng-spa espeak-ng espeak-ng-data; do
    [[ $names == *" $package "* ]] || fail "Depends lacks $package"
done

root=$work/root
dpkg -x "$deb" "$root"
usr=$root/usr
addon=$usr/lib/node_modules/macos_web_auth_session
for file in bin/norvi-audio-helper bin/norvi-apple-engine bin/norvi-url-handler \
    lib/node_modules/macos_web_auth_session/macos_web_auth_session.node \
    lib/node_modules/macos_web_auth_session/index.js \
    lib/node_modules/macos_web_auth_session/index.d.ts \
    lib/node_modules/macos_web_auth_session/package.json \
    lib/node_modules/macos_web_auth_session/README.md \
    share/doc/norvi/audio-helper-protocol.md share/doc/norvi/engine-protocol.md \
    share/doc/norvi/web-auth-addon.md share/doc/norvi/copyright \
    share/man/man1/norvi-audio-helper.1.gz share/man/man1/norvi-apple-engine.1.gz; do
    [[ -f $usr/$file ]] || fail "the package lacks /usr/$file"
done
# The npm package's own copies of uriparser and the URL handler stay out: the package depends
# on the system's uriparser, and the addon finds the handler in /usr/bin.
dpkg-deb -c "$deb" | grep -q liburiparser && fail "the package carries its own uriparser"
[[ -e $addon/norvi-url-handler ]] && fail "the package carries a second URL handler beside the addon"
node -e 'const a = require(process.argv[1]); if (typeof a.start !== "function") process.exit(1)' \
    "$addon" || fail "the packaged addon does not load"
# On the real platform the addon registers /usr/bin's handler (here under the unpacked root).
desktop=$work/desktop
mkdir -p "$desktop/data" "$desktop/config" && mkdir -m 700 "$desktop/run"
env -i PATH="$(dirname "$(command -v node)"):/usr/bin:/bin" HOME="$desktop" XDG_DATA_HOME="$desktop/data" \
    XDG_CONFIG_HOME="$desktop/config" XDG_DATA_DIRS="$desktop/data" XDG_RUNTIME_DIR="$desktop/run" \
    WAYLAND_DISPLAY=norvi-test BROWSER=true node -e '
const { start, cancel } = require(process.argv[1]);
start("https://example.com/login", "norvi-test", Buffer.from([7, 0, 0, 0]), () => {});
cancel();' "$addon" || fail "the packaged addon does not start a sign-in"
grep -qx "Exec=$(realpath "$usr/bin/norvi-url-handler") norvi-test %u" \
    "$desktop/data/applications/norvi-url-handler-norvi-test.desktop" ||
    fail "the packaged addon does not register /usr/bin/norvi-url-handler"

helper=$usr/bin/norvi-audio-helper
engine=$usr/bin/norvi-apple-engine
# The real backends: nothing simulated.
unset NORVI_SIMULATION

# help of each, and every command and option its usage text names is in its manual page.
for program in "$helper" "$engine"; do
    name=$(basename "$program")
    usage=$("$program" help) || fail "$name help failed"
    grep -q '^Usage:' <<<"$usage" || fail "$name help printed no usage"
    page=$(zcat "$usr/share/man/man1/$name.1.gz" | sed 's/\\-/-/g')
    words=$(grep -oE "(--[a-z-]+|$name [a-z-]+)" <<<"$usage" | sed "s/^$name //" | sort -u)
    for word in $words; do
        grep -qF -- "$word" <<<"$page" || fail "the manual page of $name does not mention $word"
    done
    for section in ENVIRONMENT 'EXIT STATUS' FILES; do
        grep -q "^\.SH $section" <<<"$page" || fail "the manual page of $name has no $section"
    done
    if man_warnings=$(MANWIDTH=80 man --warnings -l "$usr/share/man/man1/$name.1.gz" 2>&1 >/dev/null) &&
        [[ -n $man_warnings ]]; then
        fail "the manual page of $name has roff warnings: $man_warnings"
    fi
done

capabilities=$("$engine" capabilities) || fail "capabilities failed"
echo "capabilities: $capabilities"
node -e '
const c = JSON.parse(process.argv[1]);
const ok = c.type === "capabilities" && c.installedSpeechLanguages.includes("en") &&
    c.translationLanguages.includes("en") && c.translationLanguages.includes("es");
process.exit(ok ? 0 : 1);' "$capabilities" || fail "capabilities lacks en speech or en/es translation"

# PocketSphinx's own recording, recognized and translated by the installed engine.
recording=/usr/share/pocketsphinx/test/data/goforward.raw
"$engine" transcribe --language en-US --target es <"$recording" >"$work/transcribe.jsonl" ||
    fail "transcribe failed: $(cat "$work/transcribe.jsonl")"
node -e '
const records = require("fs").readFileSync(process.argv[1], "utf8").trim().split("\n").map(JSON.parse);
const finals = records.filter((r) => r.type === "line" && r.isFinal);
const ok = records[0].type === "ready" && records[0].translation === true &&
    finals.some((r) => r.text === "go forward ten meters" && r.translation === undefined) &&
    finals.some((r) => r.text === "go forward ten meters" &&
        typeof r.translation === "string" && r.translation.length > 0);
if (!ok) { console.error(JSON.stringify(records)); process.exit(1); }' "$work/transcribe.jsonl" ||
    fail "transcribe did not give the recording's words and their translation"

if command -v lintian >/dev/null 2>&1; then
    # Errors fail the test; warnings are only shown.
    lintian --tag-display-limit 0 "$deb" | tee "$work/lintian.log" || true
    if grep -q '^E:' "$work/lintian.log"; then
        fail "lintian reports errors"
    fi
else
    echo "deb: lintian is not installed; not run"
fi

if [[ -z ${NORVI_TEST_PULSE_SERVER:-} ]]; then
    echo "deb: no private audio server (NORVI_TEST_PULSE_SERVER); tap-stream not checked"
    exit 77
fi
PULSE_SERVER=$NORVI_TEST_PULSE_SERVER "$helper" tap-stream --duration 2 \
    >"$work/tap-stream.jsonl" 2>"$work/tap-stream.err" ||
    fail "tap-stream failed: $(cat "$work/tap-stream.err")"
# Whole records that start and end the stream; how many chunks 2 s give depends on timing.
node -e '
const records = require("fs").readFileSync(process.argv[1], "utf8").trim().split("\n").map(JSON.parse);
const chunks = records.slice(1, -1);
const ok = records[0].type === "stream_started" && records[0].inputFormat !== undefined &&
    records[records.length - 1].type === "stream_ended" &&
    chunks.every((r) => r.type === "pcm_s16le" && r.frames === 1600);
console.log(`tap-stream: ${chunks.length} chunks`);
process.exit(ok ? 0 : 1);' "$work/tap-stream.jsonl" || fail "tap-stream wrote an unexpected stream"
echo "deb: $(basename "$deb") installs and runs"
