#!/usr/bin/env bash
# A packager's build: configured with nothing but a build type and built with the compiler's
# own warnings, none of them fatal. Builds the shipped programs and the addon (the test suites
# are the presets' job); the compiler cache, when there is one, is shared with every other tree.
set -euo pipefail
source_dir=$1
tree=$2
rm -rf "$tree"
if ! cmake -S "$source_dir" -B "$tree" -DCMAKE_BUILD_TYPE=Release >"$tree.configure.log" 2>&1; then
    cat "$tree.configure.log"
    echo "plain build: the configure failed" >&2
    exit 1
fi
grep -q '^NORVI_WERROR:BOOL=OFF$' "$tree/CMakeCache.txt" || {
    echo "plain build: warnings are errors in a plain tree" >&2
    exit 1
}
cmake --build "$tree" --parallel 2 \
    --target norvi-audio-helper norvi-apple-engine macos_web_auth_session
for program in norvi-audio-helper norvi-apple-engine; do
    usage=$("$tree/bin/$program" help)
    grep -q '^Usage:' <<<"$usage"
done
echo "plain build: Release tree built"
