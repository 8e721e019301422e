'use strict';
// The production addon on Linux without NORVI_SIMULATION: a sign-in in the user's browser, with
// the callback handed back through norvi-url-handler. Every test has a desktop of its own
// (private HOME and XDG folders), a loopback sign-in server, and test/linux/browser.js as the
// user's browser ($BROWSER for xdg-open).
const assert = require('node:assert/strict');
const { fork, spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { after, describe, test } = require('node:test');

const { addonPath } = require('./helpers');

const programs = path.join(path.dirname(addonPath), '..', 'bin');
const urlHandler = path.join(programs, 'norvi-url-handler');
const browser = path.join(__dirname, 'linux', 'browser.js');
const host = path.join(__dirname, 'linux', 'sign_in_host.js');

// This process's environment without the sanitizer runtime preloaded into the test's node, for
// the system programs it runs (a preloaded ThreadSanitizer crashes them).
const systemEnv = { ...process.env };
delete systemEnv.LD_PRELOAD;

function have(program) {
  return (process.env.PATH ?? '').split(':').some((folder) => {
    try {
      fs.accessSync(path.join(folder, program), fs.constants.X_OK);
      return true;
    } catch {
      return false;
    }
  });
}

// Resolves with the first value `probe` returns that is not undefined, asking again whenever
// `file` changes (and every 50 ms, which inotify may miss); rejects after `ms`, a hang.
function waitFor(probe, { ms = 20000, what = 'an event' } = {}) {
  return new Promise((resolve, reject) => {
    const timer = setInterval(check, 50);
    const limit = setTimeout(() => {
      clearInterval(timer);
      reject(new Error(`timed out waiting for ${what}`));
    }, ms);
    function check() {
      const value = probe();
      if (value !== undefined) {
        clearInterval(timer);
        clearTimeout(limit);
        resolve(value);
      }
    }
    check();
  });
}

function readOr(file, fallback = '') {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    return fallback;
  }
}

// The sign-in server: /authorize redirects to a login form, whose post redirects to
// <scheme>://cb?code=…&state=…. `holdLogin()` makes the next post wait until released.
async function signInServer() {
  const requests = [];
  let codes = 0;
  let held = null;
  const server = http.createServer((request, response) => {
    const url = new URL(request.url, 'http://127.0.0.1');
    requests.push(`${request.method} ${url.pathname}`);
    if (request.method === 'GET' && url.pathname === '/authorize') {
      const login = `/login?scheme=${url.searchParams.get('scheme')}&state=${url.searchParams.get('state')}`;
      response.writeHead(302, { location: login }).end();
    } else if (request.method === 'GET' && url.pathname === '/login') {
      response.writeHead(200, { 'content-type': 'text/html' }).end(
        '<form method="post" action="/login">' +
          `<input type="hidden" name="scheme" value="${url.searchParams.get('scheme')}">` +
          `<input type="hidden" name="state" value="${url.searchParams.get('state')}">` +
          '<input name="user"></form>');
    } else if (request.method === 'POST' && url.pathname === '/login') {
      let body = '';
      request.on('data', (chunk) => (body += chunk));
      request.on('end', async () => {
        const fields = new URLSearchParams(body);
        const answer = held;
        held = null;
        if (answer) {
          answer.arrived();
          await answer.released;
        }
        codes += 1;
        const callback = `${fields.get('scheme')}://cb?code=code-${codes}-${fields.get('user')}` +
          `&state=${fields.get('state')}`;
        response.writeHead(302, { location: callback }).end();
      });
    } else {
      response.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    requests,
    authorizeUrl: (scheme, state = 's1') => `${base}/authorize?scheme=${scheme}&state=${state}`,
    // Returns {arrived: Promise, release()}.
    holdLogin() {
      let arrived;
      let release;
      const hold = {
        arrived: new Promise((resolve) => (arrived = resolve)),
        released: new Promise((resolve) => (release = resolve)),
      };
      held = { arrived, released: hold.released };
      return { arrived: hold.arrived, release };
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// What a test leaves when it fails: its folders and its processes.
const rootsToRemove = [];
const children = [];
after(() => {
  for (const child of children) {
    child.kill('SIGCONT');
    child.kill();
  }
  for (const root of rootsToRemove) fs.rmSync(root, { recursive: true, force: true });
});

// A user's desktop in a folder of its own. `display`: {wayland: true} for a Wayland session
// without X, {x: ':N'} for an X display, {} for none.
class Desktop {
  constructor({ display = { wayland: true }, env = {} } = {}) {
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'norvi-sign-in-'));
    rootsToRemove.push(this.root);
    const folder = (name, mode = 0o755) => {
      const made = path.join(this.root, name);
      fs.mkdirSync(made, { recursive: true, mode });
      return made;
    };
    this.home = folder('home');
    this.dataHome = folder('home/.local/share');
    this.configHome = folder('home/.config');
    this.runtime = folder('run', 0o700);
    this.browserLog = path.join(this.root, 'browser.log');
    this.env = {
      PATH: `${path.dirname(process.execPath)}:/usr/bin:/bin`,
      HOME: this.home,
      XDG_DATA_HOME: this.dataHome,
      XDG_CONFIG_HOME: this.configHome,
      // No system-wide handler (a browser installed on this machine) may answer.
      XDG_DATA_DIRS: folder('usr/share'),
      XDG_CONFIG_DIRS: folder('etc/xdg'),
      XDG_RUNTIME_DIR: this.runtime,
      // xdg-utils without a desktop environment; unset, they would ask the session bus which
      // desktop runs, and wait out a stopped bus.
      XDG_CURRENT_DESKTOP: 'X-Generic',
      BROWSER: browser,
      NORVI_TEST_BROWSER_LOG: this.browserLog,
      NORVI_WEB_AUTH_ADDON: addonPath,
      ...(display.wayland ? { WAYLAND_DISPLAY: 'norvi-test-wayland' } : {}),
      ...(display.x ? { DISPLAY: display.x } : {}),
    };
    for (const name of ['ASAN_OPTIONS', 'TSAN_OPTIONS']) {
      if (process.env[name]) this.env[name] = process.env[name];
    }
    Object.assign(this.env, env);
  }

  browserSteps() {
    return readOr(this.browserLog).split('\n').filter(Boolean);
  }

  // Resolves once the browser has handed a URL to the desktop, with xdg-open's status.
  handedOver(count = 1) {
    return waitFor(() => {
      const handed = this.browserSteps().filter((line) => line.startsWith('xdg-open '));
      return handed.length >= count ? handed[count - 1] : undefined;
    }, { what: 'the browser to hand the callback over' });
  }

  // The host's own handler of `scheme` URLs, made the user's default: it records each URL.
  installHostHandler(scheme) {
    const recorded = path.join(this.root, 'host-handler.log');
    const script = path.join(this.root, 'host-handler.sh');
    fs.writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${recorded}'\n`, { mode: 0o755 });
    fs.mkdirSync(path.join(this.dataHome, 'applications'), { recursive: true });
    fs.writeFileSync(path.join(this.dataHome, 'applications', 'host-app.desktop'),
      '[Desktop Entry]\nType=Application\nName=Host\n' +
      `Exec=${script} %u\nMimeType=x-scheme-handler/${scheme};\n`);
    fs.writeFileSync(path.join(this.configHome, 'mimeapps.list'),
      `[Default Applications]\nx-scheme-handler/${scheme}=host-app.desktop\n`);
    return () => readOr(recorded).split('\n').filter(Boolean);
  }

  defaultHandler(scheme) {
    const line = readOr(path.join(this.configHome, 'mimeapps.list'))
      .split('\n').find((entry) => entry.startsWith(`x-scheme-handler/${scheme}=`));
    return line?.split('=')[1].split(';')[0];
  }

  socket(scheme) {
    return path.join(this.runtime, 'norvi-web-auth', `${scheme}.socket`);
  }

  // A host process on this desktop, with the desktop's environment unless given another; see
  // test/linux/sign_in_host.js.
  host(env = this.env) {
    // The sanitizer runtime an instrumented addon needs is preloaded into the host only.
    const preload = process.env.LD_PRELOAD ? { LD_PRELOAD: process.env.LD_PRELOAD } : {};
    const child = fork(host, [], { env: { ...env, ...preload }, stdio: ['ignore', 'inherit', 'pipe', 'ipc'] });
    children.push(child);
    const events = [];
    const waiting = [];
    let stderr = '';
    child.stderr.on('data', (chunk) => (stderr += chunk));
    child.on('message', (event) => {
      if (waiting.length > 0) waiting.shift()(event);
      else events.push(event);
    });
    const next = () => new Promise((resolve, reject) => {
      if (events.length > 0) return resolve(events.shift());
      const limit = setTimeout(() => reject(new Error('the host sent nothing for 20 s')), 20000);
      waiting.push((event) => {
        clearTimeout(limit);
        resolve(event);
      });
    });
    const exited = new Promise((resolve) => child.on('exit', (status) => resolve(status)));
    return {
      next,
      stderr: () => stderr,
      // Sends a command and returns the events up to and including its own answer.
      async run(command) {
        child.send(command);
        const seen = [];
        for (;;) {
          const event = await next();
          seen.push(event);
          if (event.event !== 'callback') return seen;
        }
      },
      start(url, scheme, handle) {
        return this.run({ do: 'start', url, scheme, handle });
      },
      cancel() {
        return this.run({ do: 'cancel' });
      },
      async exit() {
        const [event] = await this.run({ do: 'exit' });
        assert.equal(await exited, 0);
        return event.callbacks;
      },
    };
  }
}

// An X11 window id in the 4 bytes Electron hands over, or the 8 of an unsigned long.
function windowHandle(id, bytes = 4) {
  const buffer = Buffer.alloc(bytes);
  if (bytes === 4) buffer.writeUInt32LE(id);
  else buffer.writeBigUInt64LE(BigInt(id));
  return buffer.toString('hex');
}
const someWindow = windowHandle(0x3a00007);

// The one callback call of a start or cancel, made before it returned.
function onlyCallback(events) {
  assert.equal(events.length, 2, JSON.stringify(events));
  assert.equal(events[0].event, 'callback');
  assert.equal(events[0].duringCall, true);
  return { error: events[0].error, url: events[0].url };
}

function startedWaiting(events) {
  assert.deepEqual(events, [{ event: 'started' }]);
}

async function nextCallback(host) {
  const event = await host.next();
  assert.equal(event.event, 'callback', JSON.stringify(event));
  assert.equal(event.duringCall, false);
  return { error: event.error, url: event.url };
}

describe('Linux sign-in in the user\'s browser', { skip: process.platform !== 'linux' }, () => {
  test('a full sign-in delivers the callback URL once, and our handler stays registered', async () => {
    const server = await signInServer();
    const desktop = new Desktop();
    const host = desktop.host();
    startedWaiting(await host.start(server.authorizeUrl('myapp'), 'MyApp', someWindow));
    assert.deepEqual(await nextCallback(host), { error: null, url: 'myapp://cb?code=code-1-ada&state=s1' });
    assert.equal(await desktop.handedOver(), 'xdg-open 0');
    assert.deepEqual(server.requests, ['GET /authorize', 'GET /login', 'POST /login']);
    assert.equal(desktop.defaultHandler('myapp'), 'norvi-url-handler-myapp.desktop');
    // The session ends once its delivery has returned: a cancel, with no session left, runs after.
    assert.deepEqual(await host.cancel(), [{ event: 'cancelled' }]);
    assert.equal(fs.existsSync(desktop.socket('myapp')), false, 'the socket goes with the session');
    assert.equal(await host.exit(), 1);
    await server.close();
  });

  test('an addon installed under a path with spaces signs in too', async () => {
    const server = await signInServer();
    const desktop = new Desktop();
    // The npm package's layout: the handler beside the addon.
    const folder = path.join(desktop.root, 'My App', 'node_modules', 'auth');
    fs.mkdirSync(folder, { recursive: true });
    fs.copyFileSync(addonPath, path.join(folder, path.basename(addonPath)));
    fs.copyFileSync(urlHandler, path.join(folder, 'norvi-url-handler'));
    fs.chmodSync(path.join(folder, 'norvi-url-handler'), 0o755);
    const host = desktop.host({ ...desktop.env, NORVI_WEB_AUTH_ADDON: path.join(folder, path.basename(addonPath)) });
    startedWaiting(await host.start(server.authorizeUrl('myapp'), 'myapp', someWindow));
    assert.deepEqual(await nextCallback(host), { error: null, url: 'myapp://cb?code=code-1-ada&state=s1' });
    assert.equal(await host.exit(), 1);
    await server.close();
  });

  test('cancel while the user signs in: the late callback goes to the previous handler, never to the host', async () => {
    const server = await signInServer();
    const desktop = new Desktop();
    const hostHandled = desktop.installHostHandler('myapp');
    const host = desktop.host();
    const login = server.holdLogin();
    startedWaiting(await host.start(server.authorizeUrl('myapp'), 'myapp', someWindow));
    await login.arrived;
    assert.deepEqual(onlyCallback(await host.cancel()), { error: null, url: null });
    assert.equal(fs.existsSync(desktop.socket('myapp')), false);
    login.release();
    assert.equal(await desktop.handedOver(), 'xdg-open 0');
    assert.deepEqual(hostHandled(), ['myapp://cb?code=code-1-ada&state=s1']);
    // Ours stays the default; the host's entry is reached through it.
    assert.equal(desktop.defaultHandler('myapp'), 'norvi-url-handler-myapp.desktop');
    assert.equal(readOr(path.join(desktop.configHome, 'norvi', 'url-handlers', 'myapp.previous')).trim(),
      'host-app.desktop');
    assert.equal(await host.exit(), 1);
    await server.close();
  });

  test('a second start while one waits is refused, and a later sign-in works again', async () => {
    const server = await signInServer();
    const desktop = new Desktop();
    const hostHandled = desktop.installHostHandler('myapp');
    const host = desktop.host();
    const login = server.holdLogin();
    startedWaiting(await host.start(server.authorizeUrl('myapp', 'first'), 'myapp', someWindow));
    await login.arrived;
    const refused = onlyCallback(await host.start(server.authorizeUrl('myapp', 'second'), 'myapp', someWindow));
    assert.equal(refused.error.code, 'sessionAlreadyActive');
    login.release();
    assert.deepEqual(await nextCallback(host), { error: null, url: 'myapp://cb?code=code-1-ada&state=first' });
    startedWaiting(await host.start(server.authorizeUrl('myapp', 'third'), 'myapp', someWindow));
    assert.deepEqual(await nextCallback(host), { error: null, url: 'myapp://cb?code=code-2-ada&state=third' });
    assert.deepEqual(hostHandled(), [], 'every callback went to a waiting session');
    assert.equal(await host.exit(), 3, 'the refusal, then the two sign-ins');
    await server.close();
  });

  test('a handler run by another user cannot complete the session',
    { skip: process.getuid() !== 0 || !have('setpriv') ? 'needs root and setpriv' : false }, async () => {
      const server = await signInServer();
      const desktop = new Desktop();
      const host = desktop.host();
      const login = server.holdLogin();
      startedWaiting(await host.start(server.authorizeUrl('myapp'), 'myapp', someWindow));
      await login.arrived;
      const other = spawnSync('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups',
        urlHandler, 'myapp', 'myapp://cb?code=forged'], { env: desktop.env, encoding: 'utf8' });
      assert.equal(other.status, 1, other.stderr);
      login.release();
      assert.deepEqual(await nextCallback(host), { error: null, url: 'myapp://cb?code=code-1-ada&state=s1' });
      assert.equal(await host.exit(), 1);
      await server.close();
    });

  test('without any display the handle is taken on trust; a callback xdg-open cannot hand back ends the session', async () => {
    const server = await signInServer();
    const desktop = new Desktop({ display: {} });
    const host = desktop.host();
    startedWaiting(await host.start(server.authorizeUrl('myapp'), 'myapp', someWindow));
    // Without a display xdg-open knows no handler for myapp: URLs and gives the URL to the
    // browser, which cannot open it; the xdg-open that opened the page then fails.
    const { error, url } = await nextCallback(host);
    assert.equal(url, null);
    assert.equal(error.code, 'authenticationSessionFailed');
    assert.equal(error.domain, 'xdg-open');
    assert.equal(typeof error.nativeCode, 'number');
    assert.notEqual(error.nativeCode, 0);
    assert.equal(await host.exit(), 1);
    await server.close();
  });

  test('a start that cannot open the browser or wait for the callback fails and leaves the slot empty', async () => {
    const emptyFolder = fs.mkdtempSync(path.join(os.tmpdir(), 'norvi-no-programs-'));
    rootsToRemove.push(emptyFolder);
    const cases = [
      { name: 'no portal and no xdg-open', env: { PATH: emptyFolder }, says: /xdg-open could not be run/ },
      { name: 'no XDG_RUNTIME_DIR', env: { XDG_RUNTIME_DIR: '' }, says: /XDG_RUNTIME_DIR/ },
      { name: 'a runtime folder others can enter', mode: 0o755, says: /is not a private folder of this user/ },
    ];
    for (const { name, env = {}, mode, says } of cases) {
      const desktop = new Desktop({ env });
      if (mode !== undefined) {
        fs.mkdirSync(path.join(desktop.runtime, 'norvi-web-auth'), { mode });
        fs.chmodSync(path.join(desktop.runtime, 'norvi-web-auth'), mode);
      }
      const host = desktop.host();
      for (let attempt = 0; attempt < 2; attempt += 1) {
        const { error } = onlyCallback(await host.start('https://sign-in.example.com/authorize', 'myapp', someWindow));
        assert.equal(error.code, 'sessionStartFailed', `${name}: ${JSON.stringify(error)}`);
      }
      assert.equal(fs.existsSync(desktop.socket('myapp')), false, name);
      await host.exit();
      assert.match(host.stderr(), says, name);
    }
  });
});

// An X display of our own (Xvfb), for the window check. It must not reset when its last client
// goes, as it does by default: a lookup made during the reset would find no display.
async function xServer() {
  const server = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-noreset', '-screen', '0', '320x240x24'],
    { env: systemEnv, stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  let number = '';
  await new Promise((resolve, reject) => {
    server.stdio[3].on('data', (chunk) => {
      number += chunk;
      if (number.includes('\n')) resolve();
    });
    server.on('exit', () => reject(new Error('Xvfb ended before it showed its display')));
  });
  const display = `:${number.trim()}`;
  // Xvfb may show its number a moment before it takes connections.
  const root = await waitFor(() => {
    const info = spawnSync('xwininfo', ['-root', '-display', display], { env: systemEnv, encoding: 'utf8' });
    const id = /Window id: (0x[0-9a-f]+)/.exec(info.stdout);
    return id ? Number.parseInt(id[1], 16) : undefined;
  }, { what: `the X display ${display}` });
  children.push(server);
  return {
    display,
    root,
    process: server,
    stop: () => new Promise((resolve) => {
      server.on('exit', resolve);
      server.kill('SIGCONT');
      server.kill();
    }),
  };
}

describe('the window handle on an X display', { skip: process.platform !== 'linux' || !have('Xvfb') || !have('xwininfo') }, () => {
  test('the window must exist on the display; 4 or 8 bytes, any id but 0', async () => {
    const x = await xServer();
    try {
      // A browser that opens nothing: only the handle is looked at here.
      const desktop = new Desktop({ display: { x: x.display }, env: { BROWSER: 'true' } });
      const host = desktop.host();
      const url = 'https://sign-in.example.com/authorize';
      const refusals = [
        { handle: windowHandle(0x1fffff0), code: 'windowUnavailable' },
        { handle: windowHandle(0x1fffff0, 8), code: 'windowUnavailable' },
        { handle: windowHandle(2 ** 40, 8), code: 'windowUnavailable' },
        { handle: windowHandle(0), message: 'The native window handle does not contain a valid pointer.' },
        { handle: windowHandle(0, 8), message: 'The native window handle does not contain a valid pointer.' },
        { handle: '070000', message: 'The native window handle must contain exactly one pointer.' },
        { handle: '07000000000000000000', message: 'The native window handle must contain exactly one pointer.' },
      ];
      for (const { handle, code = 'invalidNativeWindowHandle', message } of refusals) {
        const { error } = onlyCallback(await host.start(url, 'myapp', handle));
        assert.equal(error.code, code, handle);
        if (message) assert.equal(error.message, message, handle);
      }
      // The root window exists, and an id need not be a multiple of 8.
      for (const handle of [windowHandle(x.root), windowHandle(x.root, 8)]) {
        startedWaiting(await host.start(url, 'myapp', handle));
        assert.deepEqual(onlyCallback(await host.cancel()), { error: null, url: null });
      }
      await host.exit();
    } finally {
      await x.stop();
    }
  });

  test('in a Wayland session an id the X display does not know is taken on trust', async () => {
    const x = await xServer();
    try {
      const server = await signInServer();
      const desktop = new Desktop({ display: { x: x.display, wayland: true } });
      const host = desktop.host();
      startedWaiting(await host.start(server.authorizeUrl('myapp'), 'myapp', windowHandle(7)));
      assert.deepEqual(await nextCallback(host), { error: null, url: 'myapp://cb?code=code-1-ada&state=s1' });
      await host.exit();
      await server.close();
    } finally {
      await x.stop();
    }
  });
});

// A private session bus with the portal stand-in (build/bin/norvi-test-portal) on it, which
// opens each URL with the desktop's BROWSER and records each call.
async function portalBus(desktop, { refuse = false } = {}) {
  const config = path.join(desktop.root, 'bus.conf');
  fs.writeFileSync(config, '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"' +
    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n<busconfig><type>session</type>' +
    `<listen>unix:dir=${desktop.root}</listen><auth>EXTERNAL</auth>` +
    '<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>' +
    '<allow own="*"/></policy></busconfig>\n');
  const bus = spawn('dbus-daemon', [`--config-file=${config}`, '--nofork', '--print-address=1'],
    { env: systemEnv, stdio: ['ignore', 'pipe', 'ignore'] });
  children.push(bus);
  const address = await firstLine(bus.stdout, 'the session bus');
  const record = path.join(desktop.root, 'portal.log');
  const portal = spawn(path.join(programs, 'norvi-test-portal'), [record], {
    env: { ...desktop.env, DBUS_SESSION_BUS_ADDRESS: address, ...(refuse ? { NORVI_TEST_PORTAL_REFUSE: '1' } : {}) },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  children.push(portal);
  assert.equal(await firstLine(portal.stdout, 'the portal'), 'ready');
  return {
    address,
    bus,
    portal,
    calls: () => readOr(record).split('\n').filter(Boolean).map((line) => JSON.parse(line)),
    stop: async () => {
      for (const child of [portal, bus]) {
        const ended = new Promise((resolve) => child.on('exit', resolve));
        child.kill('SIGCONT');
        child.kill();
        await ended;
      }
    },
  };
}

function firstLine(stream, what) {
  return new Promise((resolve, reject) => {
    let text = '';
    stream.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.split('\n')[0]);
    });
    stream.on('end', () => reject(new Error(`${what} ended before its first line`)));
  });
}

describe('the desktop portal', {
  skip: process.platform !== 'linux' || !have('dbus-daemon') || !have('Xvfb') || !have('xwininfo'),
}, () => {
  for (const refuse of [false, true]) {
    const title = refuse
      ? 'a portal that refuses: the page opens with xdg-open instead'
      : 'where a portal answers, the page opens through it, with the host\'s X window as its parent';
    test(title, async () => {
      const x = await xServer();
      const server = await signInServer();
      const desktop = new Desktop({ display: { x: x.display } });
      const portal = await portalBus(desktop, { refuse });
      try {
        // Without the portal nothing could open the page: the host has no BROWSER for xdg-open.
        const env = { ...desktop.env, DBUS_SESSION_BUS_ADDRESS: portal.address };
        if (!refuse) delete env.BROWSER;
        const host = desktop.host(env);
        startedWaiting(await host.start(server.authorizeUrl('myapp'), 'myapp', windowHandle(x.root)));
        assert.deepEqual(await nextCallback(host), { error: null, url: 'myapp://cb?code=code-1-ada&state=s1' });
        assert.deepEqual(portal.calls(), [{ parent: `x11:${x.root.toString(16)}`, uri: server.authorizeUrl('myapp') }]);
        assert.equal(desktop.browserSteps().filter((step) => step.includes('/authorize')).length, 1,
          'the page opened once');
        assert.equal(await host.exit(), 1);
      } finally {
        await portal.stop();
        await server.close();
        await x.stop();
      }
    });
  }
});

// A service that takes the connection and never answers must not hold start, which runs on the
// host's main thread: each is waited for at most 5 s.
describe('desktop services that never answer', {
  skip: process.platform !== 'linux' || !have('dbus-daemon') || !have('Xvfb') || !have('xwininfo'),
}, () => {
  test('a stopped X server: the handle is taken on trust', async () => {
    const x = await xServer();
    try {
      const desktop = new Desktop({ display: { x: x.display }, env: { BROWSER: 'true' } });
      const host = desktop.host();
      x.process.kill('SIGSTOP');
      startedWaiting(await host.start('https://sign-in.example.com/authorize', 'myapp', windowHandle(0x1fffff0)));
      assert.deepEqual(onlyCallback(await host.cancel()), { error: null, url: null });
      await host.exit();
    } finally {
      await x.stop();
    }
  });

  test('a stopped session bus: xdg-open opens the page', async () => {
    const server = await signInServer();
    const desktop = new Desktop();
    const portal = await portalBus(desktop);
    try {
      const host = desktop.host({ ...desktop.env, DBUS_SESSION_BUS_ADDRESS: portal.address });
      portal.bus.kill('SIGSTOP');
      startedWaiting(await host.start(server.authorizeUrl('myapp'), 'myapp', someWindow));
      assert.deepEqual(await nextCallback(host), { error: null, url: 'myapp://cb?code=code-1-ada&state=s1' });
      await host.exit();
    } finally {
      await portal.stop();
      await server.close();
    }
  });

  test('a stopped portal that refuses when it answers: xdg-open opens the page then', async () => {
    const server = await signInServer();
    const desktop = new Desktop();
    const portal = await portalBus(desktop, { refuse: true });
    try {
      const host = desktop.host({ ...desktop.env, DBUS_SESSION_BUS_ADDRESS: portal.address });
      portal.portal.kill('SIGSTOP');
      startedWaiting(await host.start(server.authorizeUrl('myapp'), 'myapp', someWindow));
      portal.portal.kill('SIGCONT');
      assert.deepEqual(await nextCallback(host), { error: null, url: 'myapp://cb?code=code-1-ada&state=s1' });
      assert.equal(portal.calls().length, 1);
      assert.equal(desktop.browserSteps().filter((step) => step.includes('/authorize')).length, 1);
      await host.exit();
    } finally {
      await portal.stop();
      await server.close();
    }
  });

  test('a stopped portal keeps the request: the page opens once, when it answers', async () => {
    const server = await signInServer();
    const desktop = new Desktop();
    const portal = await portalBus(desktop);
    try {
      const env = { ...desktop.env, DBUS_SESSION_BUS_ADDRESS: portal.address };
      delete env.BROWSER;
      const host = desktop.host(env);
      portal.portal.kill('SIGSTOP');
      startedWaiting(await host.start(server.authorizeUrl('myapp'), 'myapp', someWindow));
      portal.portal.kill('SIGCONT');
      assert.deepEqual(await nextCallback(host), { error: null, url: 'myapp://cb?code=code-1-ada&state=s1' });
      assert.equal(portal.calls().length, 1);
      assert.equal(desktop.browserSteps().filter((step) => step.includes('/authorize')).length, 1);
      await host.exit();
    } finally {
      await portal.stop();
      await server.close();
    }
  });
});
