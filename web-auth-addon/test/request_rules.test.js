'use strict';
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { addon, httpsUrl, onlyError, recordingCallback, simulation } = require('./helpers');

const invalidAuthUrl = {
  code: 'invalidAuthUrl',
  message: 'The authentication URL must use HTTPS, or loopback HTTP for local development, ' +
    'without user information or a fragment.',
};
const invalidCallbackScheme = {
  code: 'invalidCallbackScheme',
  message: 'The callback scheme must be a valid custom URL scheme.',
};
const notOnePointer = {
  code: 'invalidNativeWindowHandle',
  message: 'The native window handle must contain exactly one pointer.',
};
const notAPointer = {
  code: 'invalidNativeWindowHandle',
  message: 'The native window handle does not contain a valid pointer.',
};

// Starts with the given values, then ends whatever session opened. Returns the refusal (or
// null when a session opened) and what the platform was given.
function attempt({ url = httpsUrl, scheme = 'myapp', view = simulation.makeView() } = {}) {
  const before = simulation.sessions().length;
  const callback = recordingCallback();
  addon.start(url, scheme, view, callback);
  const opened = simulation.sessions().slice(before);
  if (opened.length > 0) {
    assert.equal(callback.calls.length, 0);
    addon.cancel();
    return { refusal: null, session: opened[0] };
  }
  return { refusal: onlyError(callback), session: null };
}

function pad(prefix, length) {
  return prefix + 'a'.repeat(length - Buffer.byteLength(prefix));
}

test('the URL rule', async (t) => {
  const accepted = [
    'https://example.com',
    'https://sign-in.example.com:8443/oauth/authorize?client_id=abc&redirect=x%20y',
    'HTTPS://EXAMPLE.COM/Path',
    'https://localhost./',
    'https://127.0.0.2/',
    'http://localhost/callback',
    'http://LOCALHOST:3000/',
    'http://127.0.0.1:8080/login?x=1',
    'http://[::1]:9000/',
    pad('https://example.com/', 8192),
  ];
  const refused = [
    '',
    'https://example.com/#',
    'https://example.com/path#section',
    'https://user@example.com/',
    'https://user:secret@example.com/',
    'https://@example.com/',
    'https:///path',
    'https:',
    'http://example.com/',
    'http://127.0.0.2/',
    'http://localhost./',
    'http://127.1/',
    'http://[0:0:0:0:0:0:0:1]/',
    'ftp://example.com/',
    'myapp://example.com/',
    '//example.com/path',
    'example.com/login',
    'https://exa mple.com/',
    'https://exämple.com/',
    'https://example.com/\u00e9',
    'https://example.com/a\tb',
    'https://example.com/a\nb',
    'https://example.com/a\rb',
    'https://example.com/a\u007fb',
    'https://example.com/a\u0000b',
    'https://example.com/\ud800',
    'https://[::1/',
    pad('https://example.com/', 8193),
  ];
  for (const url of accepted) {
    await t.test(`accepts ${url.slice(0, 60)}`, () => {
      const { refusal } = attempt({ url });
      assert.equal(refusal, null);
    });
  }
  for (const url of refused) {
    await t.test(`refuses ${JSON.stringify(url.slice(0, 60))}`, () => {
      assert.deepEqual(attempt({ url }).refusal, invalidAuthUrl);
    });
  }
});

test('the session opens the URL as parsed, IPv6 loopback literal included', () => {
  for (const url of ['https://example.com:8443/a/b?c=d&e=%20', 'http://[::1]:9000/x']) {
    assert.equal(attempt({ url }).session.url, url);
  }
});

test('the callback-scheme rule and its normalization', async (t) => {
  const accepted = [
    ['myapp', 'myapp'],
    ['MyApp+1.x-y', 'myapp+1.x-y'],
    ['com.example.norvi', 'com.example.norvi'],
    ['f', 'f'],
    ['Files', 'files'],
    ['a'.repeat(64), 'a'.repeat(64)],
  ];
  const refused = [
    '', 'a'.repeat(65), '1app', '+app', 'my_app', 'my app', 'mÿapp', 'myapp:', 'my/app',
    'my\tapp', 'my\u007fapp', 'my\u0000app', 'file', 'FILE', 'http', 'Http', 'https', 'HTTPS',
  ];
  for (const [scheme, normalized] of accepted) {
    await t.test(`accepts ${scheme.slice(0, 20)}`, () => {
      const { refusal, session } = attempt({ scheme });
      assert.equal(refusal, null);
      assert.equal(session.callbackURLScheme, normalized);
    });
  }
  for (const scheme of refused) {
    await t.test(`refuses ${JSON.stringify(scheme.slice(0, 20))}`, () => {
      assert.deepEqual(attempt({ scheme }).refusal, invalidCallbackScheme);
    });
  }
});

test('the URL is checked before the scheme, the scheme before the handle', () => {
  assert.deepEqual(attempt({ url: 'ftp://x/', scheme: 'http', view: Buffer.alloc(0) }).refusal,
    invalidAuthUrl);
  assert.deepEqual(attempt({ scheme: 'http', view: Buffer.alloc(0) }).refusal,
    invalidCallbackScheme);
});

test('the native window handle checks', async (t) => {
  const word = (value) => {
    const buffer = Buffer.alloc(8);
    buffer.writeBigUInt64LE(value);
    return buffer;
  };
  const cases = [
    ['an empty Buffer', Buffer.alloc(0), notOnePointer],
    ['4 bytes', Buffer.alloc(4, 8), notOnePointer],
    ['16 bytes', Buffer.concat([simulation.makeView(), simulation.makeView()]), notOnePointer],
    ['8 zero bytes', word(0n), notAPointer],
    ['an odd pointer', word(0x1001n), notAPointer],
    ['a pointer not a multiple of 8', word(0x1004n), notAPointer],
    ['the highest unaligned value', word(0xffffffffffffffffn), notAPointer],
    ['an aligned pointer to no view', word(0x1000n), {
      code: 'windowUnavailable',
      message: 'The native Electron view is not attached to a window.',
    }],
    ['a view in no window', simulation.makeView(false), {
      code: 'windowUnavailable',
      message: 'The native Electron view is not attached to a window.',
    }],
  ];
  for (const [name, view, expected] of cases) {
    await t.test(name, () => assert.deepEqual(attempt({ view }).refusal, expected));
  }
  await t.test('a typed array over the 8 bytes of a view handle', () => {
    const handle = simulation.makeView();
    const view = new Uint8Array(handle.buffer, handle.byteOffset, 8);
    assert.equal(attempt({ view }).refusal, null);
  });
});
