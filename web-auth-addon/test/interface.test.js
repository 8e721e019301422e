'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');
const {
  addon, addonPath, httpsUrl, indexPath, onlyError, recordingCallback, runChild, simulation,
} = require('./helpers');

const startArityMessage =
  'start requires four arguments: authUrl, callbackScheme, nativeWindowHandle, callback.';
const startTypeMessage =
  'start expects two strings, a native-window-handle Buffer, and a callback function.';

// index.js as packaged: with the production addon beside it, in a directory of its own.
function packagedEntry() {
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'web-auth-package-'));
  fs.copyFileSync(indexPath, path.join(directory, 'index.js'));
  fs.copyFileSync(addonPath, path.join(directory, 'macos_web_auth_session.node'));
  return directory;
}

test('the production addon exports exactly start and cancel', () => {
  const production = require(addonPath);
  assert.deepEqual(Object.keys(production).sort(), ['cancel', 'start']);
  assert.equal(production.start.name, 'start');
  assert.equal(production.cancel.name, 'cancel');
});

test('the packaged entry loads the addon beside it, whatever the environment names', (t) => {
  const directory = packagedEntry();
  t.after(() => fs.rmSync(directory, { recursive: true }));
  const decoy = path.join(directory, 'decoy.js');
  fs.writeFileSync(decoy, 'globalThis.decoyLoaded = true;\n' +
    'module.exports = { start() {}, cancel() {} };\n');
  const named = process.env.NORVI_WEB_AUTH_ADDON;
  process.env.NORVI_WEB_AUTH_ADDON = decoy;
  let entry;
  try {
    entry = require(path.join(directory, 'index.js'));
  } finally {
    process.env.NORVI_WEB_AUTH_ADDON = named;
  }
  assert.equal(globalThis.decoyLoaded, undefined);
  assert.deepEqual(Object.keys(entry).sort(), ['cancel', 'start']);
  // The production addon knows no view, so any pointer has no window.
  const callback = recordingCallback();
  entry.start(httpsUrl, 'myapp', Buffer.from([8, 0, 0, 0, 0, 0, 0, 0]), callback);
  assert.deepEqual(onlyError(callback), {
    code: 'windowUnavailable',
    message: 'The native Electron view is not attached to a window.',
  });
});

test('loading fails with the simulation\'s message when NORVI_SIMULATION is unusable', () => {
  const cases = [
    ['/nonexistent/scenario.json', 'Cannot read the simulation scenario ' +
      '"/nonexistent/scenario.json": No such file or directory'],
    ['', 'NORVI_SIMULATION is empty: set it to "default" or to the path of a scenario file.'],
  ];
  for (const [selection, message] of cases) {
    const child = runChild('', { env: { NORVI_SIMULATION: selection } });
    assert.equal(child.status, 1);
    assert.ok(child.stderr.includes(`Error: ${message}\n`), child.stderr);
  }
});

test('start raises a TypeError for the wrong number of arguments, calling nothing', () => {
  const callback = recordingCallback();
  const view = simulation.makeView();
  for (const args of [
    [],
    [httpsUrl, 'myapp', view],
    [httpsUrl, 'myapp', view, callback, undefined],
  ]) {
    assert.throws(() => addon.start(...args), { name: 'TypeError', message: startArityMessage });
  }
  assert.equal(callback.calls.length, 0);
  assert.equal(simulation.sessions().length, 0);
});

test('start raises a TypeError when an argument has the wrong type, calling nothing', () => {
  const callback = recordingCallback();
  const view = simulation.makeView();
  const cases = [
    [new URL(httpsUrl), 'myapp', view, callback],
    [httpsUrl, Symbol('myapp'), view, callback],
    [httpsUrl, 'myapp', [0, 0, 0, 0, 0, 0, 0, 8], callback],
    [httpsUrl, 'myapp', view.buffer, callback],
    // Views of a handle's 8 bytes other than a Buffer or a plain Uint8Array.
    ...[
      (bytes) => new DataView(bytes),
      (bytes) => new Uint8ClampedArray(bytes),
      (bytes) => new Int8Array(bytes),
      (bytes) => new Uint16Array(bytes),
      (bytes) => new BigUint64Array(bytes),
    ].map((viewOf) => [httpsUrl, 'myapp', viewOf(new Uint8Array(view).buffer), callback]),
    [httpsUrl, 'myapp', view, 'callback'],
    // Even an invalid URL loses to the type check of a later argument.
    ['ftp://x', 'myapp', view, null],
  ];
  for (const args of cases) {
    assert.throws(() => addon.start(...args), { name: 'TypeError', message: startTypeMessage });
  }
  assert.equal(callback.calls.length, 0);
});

test('cancel takes no arguments, not even undefined', () => {
  for (const args of [[undefined], [() => {}], [1, 2]]) {
    assert.throws(() => addon.cancel(...args), {
      name: 'TypeError',
      message: 'cancel does not accept arguments.',
    });
  }
});

test('cancel while idle returns undefined and calls nothing', () => {
  assert.equal(addon.cancel(), undefined);
  assert.equal(simulation.calls().length, 0);
});

test('error objects are plain objects with exactly code and message', () => {
  const callback = recordingCallback();
  assert.equal(addon.start('ftp://example.com/', 'myapp', simulation.makeView(), callback),
    undefined);
  const error = onlyError(callback);
  assert.equal(Object.getPrototypeOf(error), Object.prototype);
  assert.equal(error instanceof Error, false);
  assert.deepEqual(Object.keys(error), ['code', 'message']);
  assert.equal('stack' in error, false);
});
