#!/usr/bin/env bash
# Installs the built tree, packs the installed addon folder with npm pack, installs that tarball
# into a scratch host project and calls it; then type-checks a small typed host against the
# packaged typings (TypeScript from tests/packaging/typed-host, installed by scripts/setup.sh).
set -euo pipefail
build=$1
work=$2
typed_host=$3
rm -rf "$work"
mkdir -p "$work/host"

fail() {
    echo "npm: $*" >&2
    exit 1
}

[[ -x $typed_host/node_modules/.bin/tsc ]] ||
    fail "$typed_host/node_modules lacks TypeScript; run scripts/setup.sh"
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log"
folder=$work/prefix/lib/node_modules/macos_web_auth_session
tarball=$(cd "$work" && npm pack "$folder" --loglevel=error)
tar -tzf "$work/$tarball" | sort >"$work/contents"
expected=$(printf 'package/%s\n' README.md THIRD-PARTY-NOTICES.txt index.d.ts index.js \
    liburiparser.so.1 macos_web_auth_session.node norvi-url-handler package.json | sort)
diff <(echo "$expected") "$work/contents" || fail "the tarball holds other files than expected"

cd "$work/host"
echo '{"name": "scratch-host", "version": "1.0.0", "private": true}' >package.json
npm install --offline --no-audit --no-fund --loglevel=error "../$tarball" >/dev/null
package=$work/host/node_modules/macos_web_auth_session

# What npm reads: the licence, and the system and processor the addon was built for (npm's names
# for them are node's process.platform and process.arch). The README a host reads names the
# package it installed.
node -e '
const assert = require("node:assert");
const json = require(process.argv[1] + "/package.json");
assert.strictEqual(json.license, "UNLICENSED");
assert.deepStrictEqual(json.os, [process.platform]);
assert.deepStrictEqual(json.cpu, [process.arch]);
' "$package" || fail "package.json lacks the licence or the right os and cpu"
named=$(grep -oE "require\('[^']*'\)|from '[^']*'" "$package/README.md" | sort -u)
[[ -n $named ]] || fail "the README shows no require or import"
while read -r use; do
    [[ $use == *"'macos_web_auth_session'"* ]] || fail "the README loads another package: $use"
done <<<"$named"
# npm skips an optional dependency whose "os" or "cpu" does not match the platform it is told
# (--os, --cpu), so a host project for another platform can list the package. The matching
# platform shows the optional install itself works.
optional_install() {
    local project=$work/optional-$1
    mkdir "$project"
    echo '{"name": "optional-host", "version": "1.0.0", "private": true}' >"$project/package.json"
    (cd "$project" && npm install --offline --no-audit --no-fund --loglevel=error --save-optional \
        --os="$2" --cpu="$3" "../$tarball" >/dev/null) || fail "npm install --os=$2 --cpu=$3 failed"
    [[ -d $project/node_modules/macos_web_auth_session ]]
}
platform=$(node -p process.platform)
arch=$(node -p process.arch)
other_platform=darwin other_arch=arm64
[[ $platform == darwin ]] && other_platform=linux
[[ $arch == arm64 ]] && other_arch=x64
optional_install same "$platform" "$arch" || fail "npm skipped the package on its own platform"
optional_install other-os "$other_platform" "$arch" && fail "npm installed the package for $other_platform"
optional_install other-cpu "$platform" "$other_arch" && fail "npm installed the package for $other_arch"

# The addon and the URL handler as shipped: stripped, and needing no library beyond the C and C++
# runtimes that the package does not carry itself (their run path is their own folder). libdbus
# and libxcb, where the desktop has them, are loaded at run time.
[[ -x $package/norvi-url-handler ]] || fail "the packaged URL handler is not executable"
for binary in "$package/macos_web_auth_session.node" "$package/norvi-url-handler"; do
    name=${binary##*/}
    readelf -S --wide "$binary" | grep -qE '\.(symtab|debug_[a-z]+) ' && fail "the packaged $name is not stripped"
    [[ $(readelf -d "$binary" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]$/\1/p') == '$ORIGIN' ]] ||
        fail "the packaged $name's run path is not its own folder"
    needed=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
    grep -q '^liburiparser\.so\.1$' <<<"$needed" || fail "$name no longer needs uriparser; update this test"
    while read -r library; do
        case $library in
        libc.so.* | libm.so.* | libstdc++.so.* | libgcc_s.so.*) ;;
        *) [[ -f $package/$library ]] || fail "the packaged $name needs $library, which the package lacks" ;;
        esac
    done <<<"$needed"
done

# A CommonJS and an ES-module host, each by its own usual form. Each also checks that the
# uriparser it runs with is the package's copy, not the system's.
cat >consumer.cjs <<'JS'
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const auth = require('macos_web_auth_session');
const { start, cancel } = require('macos_web_auth_session');
assert.deepStrictEqual(Object.keys(auth).sort(), ['cancel', 'start']);
assert.strictEqual(start, auth.start);
assert.strictEqual(cancel, auth.cancel);
const calls = [];
start('not a url', 'norvi', Buffer.alloc(8), (...args) => calls.push(args));
assert.strictEqual(calls.length, 1);
assert.strictEqual(calls[0][0].code, 'invalidAuthUrl');
assert.strictEqual(calls[0][1], null);
assert.strictEqual(cancel(), undefined);
assert.strictEqual(calls.length, 1);
const folder = path.dirname(require.resolve('macos_web_auth_session'));
const mapped = new Set(fs.readFileSync('/proc/self/maps', 'utf8').split('\n')
    .map((line) => line.split(/\s+/).slice(5).join(' ')).filter((file) => /liburiparser/.test(file)));
assert.deepStrictEqual([...mapped], [path.join(folder, 'liburiparser.so.1')]);
JS
cat >consumer.mjs <<'JS'
import assert from 'node:assert';
import { start, cancel } from 'macos_web_auth_session';
import * as auth from 'macos_web_auth_session';
import whole from 'macos_web_auth_session';
assert.strictEqual(typeof start, 'function');
assert.strictEqual(typeof cancel, 'function');
assert.strictEqual(auth.start, start);
assert.strictEqual(auth.cancel, cancel);
assert.deepStrictEqual(Object.keys(whole).sort(), ['cancel', 'start']);
const calls = [];
start('not a url', 'norvi', Buffer.alloc(8), (...args) => calls.push(args));
assert.deepStrictEqual(calls.map(([error, url]) => [error.code, url]), [['invalidAuthUrl', null]]);
assert.strictEqual(cancel(), undefined);
assert.strictEqual(calls.length, 1);
JS
node consumer.cjs || fail "a CommonJS host cannot use the package"
node consumer.mjs || fail "an ES-module host cannot import start and cancel"

# On the real platform the packaged addon registers the URL handler beside it for the session's
# scheme (a private desktop; a browser that opens nothing).
cat >consumer-sign-in.cjs <<'JS'
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { start, cancel } = require('macos_web_auth_session');
const calls = [];
start('https://example.com/login', 'norvi-test', Buffer.from([7, 0, 0, 0]), (...args) => calls.push(args));
assert.deepStrictEqual(calls, []);
const entry = fs.readFileSync(path.join(process.env.XDG_DATA_HOME, 'applications',
    'norvi-url-handler-norvi-test.desktop'), 'utf8');
const folder = fs.realpathSync(path.dirname(require.resolve('macos_web_auth_session')));
assert.match(entry, new RegExp(`^Exec=${path.join(folder, 'norvi-url-handler')} norvi-test %u$`, 'm'));
cancel();
assert.deepStrictEqual(calls, [[null, null]]);
JS
desktop=$work/desktop
mkdir -p "$desktop/data" "$desktop/config" && mkdir -m 700 "$desktop/run"
env -i PATH="$(dirname "$(command -v node)"):/usr/bin:/bin" HOME="$desktop" XDG_DATA_HOME="$desktop/data" \
    XDG_CONFIG_HOME="$desktop/config" XDG_DATA_DIRS="$desktop/data" XDG_RUNTIME_DIR="$desktop/run" \
    WAYLAND_DISPLAY=norvi-test BROWSER=true node consumer-sign-in.cjs ||
    fail "the packaged addon does not register the URL handler beside it"

# Where the system has no uriparser: a private mount namespace puts an empty file over the
# system's copies. The build tree's addon, which carries none, must then fail to load (else the
# system's copy was not hidden); the installed package must still load and run.
if unshare --user --map-root-user --mount true 2>/dev/null; then
    system_copies=$(find /usr/lib /usr/local/lib /lib/ /lib64/ -name 'liburiparser.so*' ! -type d \
        -exec readlink -f {} + 2>/dev/null | sort -u)
    [[ -n $system_copies ]] || fail "found no system uriparser to hide"
    : >"$work/empty"
    SYSTEM_COPIES=$system_copies unshare --user --map-root-user --mount bash -c '
        set -euo pipefail
        empty=$1 built=$2
        while read -r copy; do mount --bind "$empty" "$copy"; done <<<"$SYSTEM_COPIES"
        if error=$(node -e "require(process.argv[1])" "$built" 2>&1); then
            echo "npm: the build tree addon loaded with the system uriparser hidden" >&2
            exit 1
        fi
        grep -q liburiparser <<<"$error" || { echo "npm: unexpected load error: $error" >&2; exit 1; }
        node consumer.cjs
        node consumer.mjs
        handled=$(node -p "require(\"node:path\").dirname(require.resolve(\"macos_web_auth_session\"))")
        if error=$("$handled/norvi-url-handler" norvi-test norvi-test://cb 2>&1) ||
            ! grep -q "no sign-in waits" <<<"$error"; then
            echo "npm: the packaged URL handler does not run: $error" >&2
            exit 1
        fi' hide "$work/empty" "$build/lib/macos_web_auth_session.node" ||
        fail "the package does not load where the system has no uriparser"
else
    echo "npm: no private mount namespace here; loading without the system uriparser not checked"
fi

# The typings as a host uses them; the expected error proves they are read and strict.
cat >example.ts <<'TS'
import { start, cancel, WebAuthSessionError } from 'macos_web_auth_session';

start('https://example.com/login', 'norvi', Buffer.alloc(8),
      (error: WebAuthSessionError | null, callbackUrl: string | null) => {
          if (error !== null) {
              const code: string = error.code;
              console.log(code, error.message);
          } else if (callbackUrl !== null) {
              console.log(callbackUrl.length);
          }
      });
cancel();
// @ts-expect-error: the handle must be a Buffer.
start('https://example.com/login', 'norvi', 'handle', () => {});
TS
cat >tsconfig.json <<JSON
{
  "compilerOptions": {
    "strict": true, "noEmit": true, "module": "commonjs", "target": "es2020",
    "typeRoots": ["$typed_host/node_modules/@types"], "types": ["node"]
  },
  "files": ["example.ts"]
}
JSON
"$typed_host/node_modules/.bin/tsc" --noEmit -p tsconfig.json || fail "the typed host does not compile"
echo "npm: $tarball installs, loads and type-checks"
