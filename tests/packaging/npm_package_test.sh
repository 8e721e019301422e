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
expected=$(printf 'package/%s\n' README.md index.d.ts index.js macos_web_auth_session.node \
    package.json | sort)
diff <(echo "$expected") "$work/contents" || fail "the tarball holds other files than expected"

cd "$work/host"
echo '{"name": "scratch-host", "version": "1.0.0", "private": true}' >package.json
npm install --offline --no-audit --no-fund --loglevel=error "../$tarball" >/dev/null
node -e '
const assert = require("node:assert");
const auth = require("macos_web_auth_session");
assert.deepStrictEqual(Object.keys(auth).sort(), ["cancel", "start"]);
let calls = [];
auth.start("not a url", "norvi", Buffer.alloc(8), (...args) => calls.push(args));
assert.strictEqual(calls.length, 1);
assert.strictEqual(calls[0][0].code, "invalidAuthUrl");
assert.strictEqual(calls[0][1], null);
assert.strictEqual(auth.cancel(), undefined);
assert.strictEqual(calls.length, 1);
'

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
