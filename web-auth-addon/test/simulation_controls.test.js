'use strict';
// The test flavour's own controls, as the other suites rely on them.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const { httpsUrl, runChild, simulation } = require('./helpers');

test('makeView attaches the view to a new window unless told false', () => {
  const cases = [
    ['no argument', [], true],
    ['undefined, as a JS default parameter takes it', [undefined], true],
    ['true', [true], true],
    ['false', [false], false],
  ];
  const windows = [];
  for (const [name, args, attached] of cases) {
    const view = simulation.makeView(...args);
    assert.ok(Buffer.isBuffer(view) && view.length === 8, name);
    const window = simulation.windowOfView(view);
    if (attached) {
      assert.equal(typeof window, 'number', name);
      windows.push(window);
    } else {
      assert.equal(window, null, name);
    }
  }
  // Each attached view has a window of its own.
  assert.equal(new Set(windows).size, windows.length);
});

test('makeView refuses anything but a boolean or nothing', () => {
  for (const args of [[null], [0], [1], ['false'], [{}], [true, true]]) {
    assert.throws(() => simulation.makeView(...args), {
      name: 'TypeError',
      message: 'makeView expects at most one argument, a boolean.',
    }, JSON.stringify(args));
  }
});

test('flushMainQueue always calls back, and the process exits after it', async (t) => {
  // Each child prints "flushed" from the callback and "exit" as it ends: the callback must run
  // although nothing else keeps the event loop alive, and must not keep it alive afterwards.
  const start = `addon.start(${JSON.stringify(httpsUrl)}, 'myapp', simulation.makeView(),
    (...args) => console.log('callback ' + JSON.stringify(args)));`;
  const cases = [
    ['no session ever ran', '', ''],
    ['after a session was cancelled', `${start} addon.cancel();`, 'callback [null,null]\n'],
    ['after a session completed', `${start} simulation.complete({ url: 'myapp://done' });`,
      'callback [null,"myapp://done"]\n'],
    ['a session runs, with the event loop released', `${start} simulation.releaseEventLoop();`,
      ''],
  ];
  for (const [name, before, delivered] of cases) {
    await t.test(name, () => {
      const child = runChild(`
        process.on('exit', () => console.log('exit'));
        ${before}
        simulation.flushMainQueue(() => console.log('flushed'));
      `);
      assert.deepEqual([child.status, child.signal, child.stdout, child.stderr],
        [0, null, `${delivered}flushed\nexit\n`, '']);
    });
  }
  await t.test('a flush asked for inside the callback of another', () => {
    const child = runChild(`
      process.on('exit', () => console.log('exit'));
      simulation.flushMainQueue(() => {
        console.log('outer');
        simulation.flushMainQueue(() => console.log('inner'));
      });
    `);
    assert.deepEqual([child.status, child.signal, child.stdout, child.stderr],
      [0, null, 'outer\ninner\nexit\n', '']);
  });
});

test('complete throws what reading its options throws, and refuses a session number it would have to cut', () => {
  // In a child: before, such a getter aborted the whole process.
  const child = runChild(`
    addon.start(${JSON.stringify(httpsUrl)}, 'myapp', simulation.makeView(), () => {});
    const throwing = (name) => ({ get [name]() { throw new Error('getter ' + name); } });
    const cases = [
      throwing('url'), throwing('error'), throwing('session'), throwing('concurrently'),
      { error: throwing('domain') }, { error: { code: 1, get domain() { throw new Error('getter domain'); } } },
      new Proxy({}, { get() { throw new Error('trap'); } }),
      { session: 2 ** 32 + 1 }, { session: 2 ** 31 }, { session: 1.5 },
    ];
    for (const options of cases) {
      try { simulation.complete(options); console.log('completed'); }
      catch (error) { console.log(error.name + ': ' + error.message); }
    }
    addon.cancel();
  `);
  const refused = 'TypeError: complete: session must be the number of a simulated session.';
  assert.deepEqual([child.status, child.signal, child.stderr], [0, null, '']);
  assert.deepEqual(child.stdout.trim().split('\n'), [
    'Error: getter url', 'Error: getter error', 'Error: getter session', 'Error: getter concurrently',
    'TypeError: complete: error must be {domain: string or null, code: number}.',
    'Error: getter domain', 'Error: trap', refused, refused, refused,
  ]);
});
