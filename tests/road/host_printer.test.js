'use strict';
// The host's transcript on a terminal, through a model of the screen, and its long timers.

const test = require('node:test');
const assert = require('node:assert');
const { TranscriptPrinter, after } = require('../../host/norvi-host.js');

// A terminal of `columns` that wraps as xterm does (writing the last column leaves the cursor
// there; the next character goes to the next row), with the output's line feeds as CR LF, and
// the two sequences the host writes: CR and "erase the whole row" (ESC [2K).
class Screen {
  constructor(columns) {
    this.isTTY = true;
    this.columns = columns;
    this.rows = [[]];
    this.row = 0;
    this.column = 0;
  }

  // The columns a character takes, for the characters these tests write.
  static cells(character) {
    if (/\p{Mn}/u.test(character)) return 0;
    if (/[\u3040-\u30ff\u4e00-\u9fff]/u.test(character)) return 2;
    return 1;
  }

  write(text) {
    for (let i = 0; i < text.length;) {
      if (text.startsWith('\x1b[2K', i)) {
        this.rows[this.row] = [];
        i += 4;
        continue;
      }
      const character = String.fromCodePoint(text.codePointAt(i));
      i += character.length;
      if (character === '\r') {
        this.column = 0;
      } else if (character === '\n') {
        this.moveDown();
      } else {
        const width = Screen.cells(character);
        if (width === 0) {
          const cells = this.rows[this.row];
          if (cells.length > 0) cells[cells.length - 1] += character;
          continue;
        }
        if (this.column + width > this.columns) this.moveDown();
        const cells = this.rows[this.row];
        while (cells.length < this.column) cells.push(' ');
        cells[this.column] = character;
        if (width === 2) cells[this.column + 1] = '';
        this.column += width;
      }
    }
    return true;
  }

  moveDown() {
    this.row += 1;
    this.column = 0;
    if (this.rows.length <= this.row) this.rows.push([]);
  }

  // The rows with something on them.
  text() {
    return this.rows.map((cells) => cells.join('').trimEnd()).filter((row) => row !== '');
  }
}

function line(id, text, isFinal, translation) {
  const record = { id, isFinal, text, type: 'line' };
  if (isFinal) Object.assign(record, { startMs: 1320, endMs: 2140 });
  if (translation !== undefined) record.translation = translation;
  return record;
}

// Volatile lines of every kind that do not fit, then the line's final and its translation:
// the screen keeps only those two.
test('a volatile line leaves nothing behind on an 80-column terminal, whatever its length', async (t) => {
  const long = 'Let us review the numbers for this quarter and then the plans for the next one';
  const cases = [
    ['a line with its translation wider than the terminal', long, `[de] ${long}`],
    ['exactly as wide as the terminal', 'x'.repeat(78), undefined],
    ['one column narrower', 'x'.repeat(77), undefined],
    ['wide characters', '日本語のテキスト'.repeat(8), undefined],
    ['combining marks', 'cafe\u0301 '.repeat(30), undefined],
    ['a line feed and a tab in the text', `first part\n${'y'.repeat(70)}\tand more`, 'ja\nnein'],
  ];
  for (const [name, text, translation] of cases) {
    await t.test(name, () => {
      const screen = new Screen(80);
      const printer = new TranscriptPrinter(screen, false);
      printer.record('', line(1, text.slice(0, 10), false));
      printer.record('', line(1, text, false));
      if (translation !== undefined) printer.record('', line(1, text, false, translation));
      printer.record('', line(1, 'Done.', true));
      printer.record('', line(1, 'Done.', true, '[de] Done.'));
      assert.deepStrictEqual(screen.text(), ['  1 [00:01.32-00:02.14] Done.', '      -> [de] Done.']);
    });
  }
});

test('a volatile line that fits is shown whole, and one that does not as much of it as fits', () => {
  const screen = new Screen(40);
  const printer = new TranscriptPrinter(screen, false);
  printer.record('', line(1, 'Good morning', false));
  assert.deepStrictEqual(screen.text(), ['  Good morning']);
  printer.record('', line(1, 'Good morning', false, '[de] Good morning'));
  assert.deepStrictEqual(screen.text(), ['  Good morning  -> [de] Good morning']);
  printer.record('', line(1, 'Good morning everyone and welcome', false, '[de] Guten Morgen'));
  const [shown] = screen.text();
  assert.ok('  Good morning everyone and welcome  -> [de] Guten Morgen'.startsWith(shown), shown);
  assert.ok(shown.length >= 35, shown);
});

test('a timer longer than Node holds comes once the whole delay has passed, an infinite one never', (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const longest = 2 ** 31 - 1;
  const calls = { long: 0, infinite: 0, cancelled: 0 };
  after(3000000 * 1000, () => { calls.long += 1; });
  after(Infinity, () => { calls.infinite += 1; });
  const cancel = after(2 * longest, () => { calls.cancelled += 1; });
  t.mock.timers.tick(longest);
  assert.deepStrictEqual(calls, { long: 0, infinite: 0, cancelled: 0 });
  cancel();
  t.mock.timers.tick(3000000 * 1000 - longest - 1);
  assert.strictEqual(calls.long, 0);
  t.mock.timers.tick(1);
  assert.strictEqual(calls.long, 1);
  t.mock.timers.tick(100 * longest);
  assert.deepStrictEqual(calls, { long: 1, infinite: 0, cancelled: 0 });
});
