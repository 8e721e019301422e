'use strict';
// The production addon on Linux without NORVI_SIMULATION, where a desktop service takes the
// connection but never answers (a stopped X server, a stopped session bus): `start` must still
// return, as it runs on the host's main thread. A host that stays silent for 20 s is a hang.
const assert = require('node:assert/strict');
const { fork, spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { after, describe, test } = require('node:test');

const { addonPath } = require('./helpers');

const host = path.join(__dirname, 'linux', 'sign_in_host.js');
const processes = [];
const roots = [];
after(() => {
  for (const child of processes) {
    child.kill('SIGCONT');
    child.kill('SIGKILL');
  }
  for (const root of roots) fs.rmSync(root, { recursive: true, force: true });
});

function have(program) {
  return spawnSync('sh', ['-c', `command -v ${program}`]).status === 0;
}

function firstLine(stream) {
  return new Promise((resolve, reject) => {
    let text = '';
    stream.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.split('\n')[0]);
    });
    stream.on('end', () => reject(new Error('ended before its first line')));
  });
}

// A private desktop whose browser opens nothing.
function desktopEnv(extra) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'norvi-unanswered-'));
  roots.push(root);
  const folder = (name, mode = 0o755) => {
    const made = path.join(root, name);
    fs.mkdirSync(made, { recursive: true, mode });
    return made;
  };
  const env = {
    PATH: `${path.dirname(process.execPath)}:/usr/bin:/bin`,
    HOME: folder('home'),
    XDG_DATA_HOME: folder('home/.local/share'),
    XDG_CONFIG_HOME: folder('home/.config'),
    XDG_DATA_DIRS: folder('usr/share'),
    XDG_CONFIG_DIRS: folder('etc/xdg'),
    XDG_RUNTIME_DIR: folder('run', 0o700),
    BROWSER: 'true',
    NORVI_WEB_AUTH_ADDON: addonPath,
    ...extra(root),
  };
  for (const name of ['LD_PRELOAD', 'ASAN_OPTIONS', 'UBSAN_OPTIONS']) {
    if (process.env[name]) env[name] = process.env[name];
  }
  return env;
}

// Resolves with the host's answer to one start, or rejects when it sends nothing for 20 s.
function startAnswer(env, handle) {
  const child = fork(host, [], { env, stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
  processes.push(child);
  return new Promise((resolve, reject) => {
    const limit = setTimeout(() => reject(new Error('start did not return for 20 s')), 20000);
    child.on('message', (event) => {
      if (event.event !== 'started') return;
      clearTimeout(limit);
      child.kill();
      resolve(event);
    });
    child.send({ do: 'start', url: 'https://sign-in.example.com/authorize', scheme: 'myapp', handle });
  });
}

describe('a desktop service that never answers', { skip: process.platform !== 'linux' }, () => {
  test('a stopped X server does not hold start', { skip: !have('Xvfb') || !have('xwininfo') }, async () => {
    const server = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-noreset', '-screen', '0', '320x240x24'],
      { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    processes.push(server);
    const display = `:${(await firstLine(server.stdio[3])).trim()}`;
    let info;
    do {
      info = spawnSync('xwininfo', ['-root', '-display', display], { encoding: 'utf8' });
    } while (!/Window id: (0x[0-9a-f]+)/.test(info.stdout));
    const handle = Buffer.alloc(4);
    handle.writeUInt32LE(Number.parseInt(/Window id: (0x[0-9a-f]+)/.exec(info.stdout)[1], 16));
    server.kill('SIGSTOP');
    assert.deepEqual(await startAnswer(desktopEnv(() => ({ DISPLAY: display })), handle.toString('hex')),
      { event: 'started' });
  });

  test('a stopped session bus does not hold start', { skip: !have('dbus-daemon') }, async () => {
    let busRoot;
    const env = desktopEnv((root) => {
      busRoot = root;
      return { WAYLAND_DISPLAY: 'norvi-test-wayland' };
    });
    const config = path.join(busRoot, 'bus.conf');
    fs.writeFileSync(config, '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"' +
      ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n<busconfig><type>session</type>' +
      `<listen>unix:dir=${busRoot}</listen><auth>EXTERNAL</auth>` +
      '<policy context="default"><allow send_destination="*"/><allow own="*"/></policy></busconfig>\n');
    const bus = spawn('dbus-daemon', [`--config-file=${config}`, '--nofork', '--print-address=1'],
      { stdio: ['ignore', 'pipe', 'ignore'] });
    processes.push(bus);
    env.DBUS_SESSION_BUS_ADDRESS = await firstLine(bus.stdout);
    bus.kill('SIGSTOP');
    assert.deepEqual(await startAnswer(env, '07003a03'), { event: 'started' });
  });
});
