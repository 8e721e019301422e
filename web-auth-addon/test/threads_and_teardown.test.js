'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');
const { Worker } = require('node:worker_threads');
const { addon, httpsUrl, runChild, simulation, startSession, testAddonPath } =
  require('./helpers');

const startOffMainThread =
  "The authentication session must be started from Electron's main thread.";
const cancelOffMainThread =
  "The authentication session must be cancelled from Electron's main thread.";

// Runs `body` in a worker that has loaded the test addon as `addon`; resolves with what the
// worker posted and once it has exited.
function inWorker(body, handle) {
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const addon = require(workerData.addonPath);
    const post = (value) => parentPort.postMessage(value);
    ${body}`;
  const workerData = { addonPath: testAddonPath, handle };
  const worker = new Worker(source, { eval: true, workerData });
  const messages = [];
  worker.on('message', (message) => messages.push(message));
  return new Promise((resolve, reject) => {
    worker.on('error', reject);
    worker.on('exit', (code) => resolve({ code, messages }));
  });
}

function scenarioRecordingCalls() {
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'web-auth-'));
  const record = path.join(directory, 'calls.jsonl');
  const scenario = path.join(directory, 'scenario.json');
  fs.writeFileSync(scenario, JSON.stringify({ recordCalls: record }));
  return {
    env: { NORVI_SIMULATION: scenario },
    calls: () => fs.readFileSync(record, 'utf8').trim().split('\n')
      .map((line) => JSON.parse(line).call),
    remove: () => fs.rmSync(directory, { recursive: true }),
  };
}

test('start and cancel refuse to act on a worker thread; its exit leaves the main session alone',
  async () => {
    const running = startSession();
    const { code, messages } = await inWorker(`
      let cancelError;
      try {
        addon.cancel();
      } catch (error) {
        cancelError = { name: error.name, message: error.message };
      }
      addon.start(${JSON.stringify(httpsUrl)}, 'myapp', Buffer.from(workerData.handle),
        (...args) => post({ args }));
      post({ cancelError });
    `, running.view);
    assert.equal(code, 0);
    assert.deepEqual(messages, [
      { args: [{ code: 'mainThreadRequired', message: startOffMainThread }, null] },
      { cancelError: { name: 'Error', message: cancelOffMainThread } },
    ]);
    // The worker's environment is gone; the main session is still running.
    assert.equal(running.callback.calls.length, 0);
    assert.equal(simulation.sessions().at(-1).cancelled, false);
    simulation.complete({ url: 'myapp://after-worker' });
    assert.deepEqual(await running.outcome, { error: null, callbackUrl: 'myapp://after-worker' });
  });

test('cancel on a worker raises its Error even when no session runs', async () => {
  const { messages } = await inWorker(`
    try {
      addon.cancel();
    } catch (error) {
      post({ name: error.name, message: error.message });
    }
  `);
  assert.deepEqual(messages, [{ name: 'Error', message: cancelOffMainThread }]);
});

test('the main-queue controls refuse a worker thread with an Error; the process lives on',
  () => {
    // The main queue runs its work in the main thread's environment; a worker's callback or
    // loop must never be handed to it.
    const workerSource = `
      const { parentPort } = require('node:worker_threads');
      const { simulation } = require(${JSON.stringify(testAddonPath)});
      for (const control of ['flushMainQueue', 'releaseEventLoop']) {
        try {
          simulation[control](() => parentPort.postMessage('worker callback called'));
          parentPort.postMessage(control + ' returned');
        } catch (error) {
          parentPort.postMessage(error.name + ': ' + error.message);
        }
      }`;
    const child = runChild(`
      const { Worker } = require('node:worker_threads');
      const worker = new Worker(${JSON.stringify(workerSource)}, { eval: true });
      worker.on('message', (message) => console.log(message));
      worker.on('exit', (code) => {
        console.log('worker exit ' + code);
        // The main thread's own flush and session still work.
        addon.start(${JSON.stringify(httpsUrl)}, 'myapp', simulation.makeView(),
          (...args) => console.log(JSON.stringify(args)));
        simulation.complete({ url: 'myapp://done' });
        simulation.flushMainQueue(() => console.log('main flushed'));
      });
    `);
    assert.deepEqual([child.status, child.signal, child.stdout, child.stderr], [0, null,
      'Error: flushMainQueue must be called from the main thread.\n' +
      'Error: releaseEventLoop must be called from the main thread.\n' +
      'worker exit 0\n[null,"myapp://done"]\nmain flushed\n', '']);
  });

test('tearing down the main environment cancels its session and calls nothing', async (t) => {
  // Teardown runs a delivery posted before it ahead of the addon's own cleanup; either way
  // the system session is cancelled and no JS runs.
  const cases = [
    ['while the session runs', '', 'ASWebAuthenticationSession.start'],
    ['with a callback URL already posted', "simulation.complete({ url: 'myapp://done' });",
      'ASWebAuthenticationSession.completionHandler'],
    ['with a platform error already posted',
      "simulation.complete({ error: { domain: 'NSURLErrorDomain', code: -1009 } });",
      'ASWebAuthenticationSession.completionHandler'],
  ];
  for (const [name, completion, lastPlatformCall] of cases) {
    await t.test(name, () => {
      const recording = scenarioRecordingCalls();
      try {
        const child = runChild(`
          addon.start(${JSON.stringify(httpsUrl)}, 'myapp', simulation.makeView(),
            () => console.log('callback called'));
          ${completion}
          // Let the loop end although the session runs, so the environment is torn down.
          simulation.releaseEventLoop();
        `, { env: recording.env });
        assert.deepEqual([child.status, child.signal, child.stdout, child.stderr],
          [0, null, '', '']);
        assert.deepEqual(recording.calls().slice(-2),
          [lastPlatformCall, 'ASWebAuthenticationSession.cancel']);
      } finally {
        recording.remove();
      }
    });
  }
});

test('the event loop stays alive for a running session and not once it has ended', () => {
  const child = runChild(`
    addon.start(${JSON.stringify(httpsUrl)}, 'myapp', simulation.makeView(),
      (error, url) => console.log(JSON.stringify([error, url])));
    simulation.complete({ url: 'myapp://done' });
    process.on('exit', () => console.log('exit'));
  `);
  assert.deepEqual([child.status, child.stdout, child.stderr],
    [0, '[null,"myapp://done"]\nexit\n', '']);
  const idle = runChild(`
    addon.start(${JSON.stringify(httpsUrl)}, 'myapp', simulation.makeView(), () => {});
    addon.cancel();
  `);
  assert.deepEqual([idle.status, idle.signal, idle.stderr], [0, null, '']);
});

test('a callback that throws during the delivery raises an uncaught exception', async (t) => {
  const throwingSession = `
    addon.start(${JSON.stringify(httpsUrl)}, 'myapp', simulation.makeView(), () => {
      throw new Error('callback failed');
    });
    simulation.complete({ url: 'myapp://done' });`;
  for (const nodeOptions of [[], ['--force-node-api-uncaught-exceptions-policy=true']]) {
    await t.test(`handled, node options [${nodeOptions}]; the session ends all the same`, () => {
      const child = runChild(`
        process.on('uncaughtException', (error) => {
          console.log('uncaught: ' + error.message);
          setImmediate(() => {
            addon.start(${JSON.stringify(httpsUrl)}, 'myapp', simulation.makeView(),
              (error) => console.log('second: ' + JSON.stringify(error)));
            console.log('second started: ' + simulation.sessions()[1].started);
            addon.cancel();
          });
        });
        ${throwingSession}
      `, { nodeOptions });
      assert.deepEqual([child.status, child.stdout, child.stderr], [0,
        'uncaught: callback failed\nsecond started: true\nsecond: null\n', '']);
    });
  }
  await t.test('unhandled, it ends the process as a failure', () => {
    const child = runChild(throwingSession);
    assert.deepEqual([child.status, child.signal, child.stdout], [1, null, '']);
    assert.match(child.stderr, /^Error: callback failed$/m);
    assert.doesNotMatch(child.stderr, /DEP0168/);
  });
});

test('a worker whose JS is cut short inside the addon ends quietly; the main thread lives on',
  async (t) => {
    const parked = 'new Int32Array(new SharedArrayBuffer(4))';
    const cases = [
      ['process.exit() in the callback of start', 3,
        "addon.start('ftp://x', 'myapp', Buffer.alloc(8), () => process.exit(3));"],
      ['terminate() during the callback of start', 1,
        `addon.start('ftp://x', 'myapp', Buffer.alloc(8), () => {
          parentPort.postMessage('terminate me');
          Atomics.wait(${parked}, 0, 0);
        });`],
      ['process.exit() while start builds the error object', 4,
        `Object.defineProperty(Object.prototype, 'code', { set() { process.exit(4); } });
        addon.start('ftp://x', 'myapp', Buffer.alloc(8), () => {});`],
      ['process.exit() while the addon sets its exports', 5,
        `Object.defineProperty(Object.prototype, 'start', { set() { process.exit(5); } });
        require(${JSON.stringify(testAddonPath)});`],
    ];
    for (const [name, exitCode, body] of cases) {
      await t.test(name, () => {
        const load = name.includes('exports') ? '' :
          `const addon = require(${JSON.stringify(testAddonPath)});`;
        const workerSource = `const { parentPort } = require('node:worker_threads');
          ${load}
          ${body}`;
        const child = runChild(`
          const { Worker } = require('node:worker_threads');
          const worker = new Worker(${JSON.stringify(workerSource)}, { eval: true });
          worker.on('message', () => worker.terminate());
          worker.on('exit', (code) => {
            console.log('worker exit ' + code);
            addon.start(${JSON.stringify(httpsUrl)}, 'myapp', simulation.makeView(),
              (...args) => console.log(JSON.stringify(args)));
            addon.cancel();
          });
        `);
        assert.deepEqual([child.status, child.signal, child.stdout, child.stderr],
          [0, null, `worker exit ${exitCode}\n[null,null]\n`, '']);
      });
    }
  });

test('JS interrupted inside the callback of start or cancel ends the call quietly', () => {
  // The vm module stops the script from another thread on SIGINT, as it does on a timeout.
  const child = runChild(`
    const vm = require('node:vm');
    const interrupt = () => {
      process.kill(process.pid, 'SIGINT');
      for (;;);
    };
    const url = ${JSON.stringify(httpsUrl)};
    const context = vm.createContext({ addon, simulation, interrupt, url });
    for (const code of [
      "addon.start('ftp://x', 'myapp', simulation.makeView(), interrupt)",
      "addon.start(url, 'myapp', simulation.makeView(), interrupt); addon.cancel()",
    ]) {
      try {
        vm.runInContext(code, context, { breakOnSigint: true });
      } catch (error) {
        console.log(error.code);
      }
    }
    addon.start(url, 'myapp', simulation.makeView(),
      (...args) => console.log(JSON.stringify(args)));
    addon.cancel();
  `);
  assert.deepEqual([child.status, child.signal, child.stdout, child.stderr], [0, null,
    'ERR_SCRIPT_EXECUTION_INTERRUPTED\n'.repeat(2) + '[null,null]\n', '']);
});
