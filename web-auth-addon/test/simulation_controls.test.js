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
