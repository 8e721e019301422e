'use strict';
// Run by CTest as wer_scorer, or alone: node --test bench/demo/
const assert = require('node:assert');
const test = require('node:test');
const { editDistance, score } = require('./wer.js');

test('word edit distance', () => {
  const cases = [
    [[], [], 0],
    [['a'], [], 1],
    [[], ['a'], 1],
    [['a', 'b', 'c'], ['a', 'x', 'c'], 1],
    [['a', 'b'], ['b', 'a'], 2],
    [['good', 'morning', 'everyone'], ['you', 'what', 'we', 'want'], 4],
    [['k', 'i', 't', 't', 'e', 'n'], ['s', 'i', 't', 't', 'i', 'n', 'g'], 3],
  ];
  for (const [reference, hypothesis, distance] of cases) {
    assert.strictEqual(editDistance(reference, hypothesis), distance, `${reference} / ${hypothesis}`);
  }
});

test('only final lines without a translation count, in any case and punctuation', () => {
  const records = [
    'The clip says:',
    '{"speechLocale":"en_US","translation":true,"type":"ready"}',
    '{"id":1,"isFinal":false,"text":"good","type":"line"}',
    '{"endMs":2,"id":1,"isFinal":true,"startMs":1,"text":"good morning","type":"line"}',
    '{"endMs":2,"id":1,"isFinal":true,"startMs":1,"text":"good morning","translation":"buenos días","type":"line"}',
    '{"endMs":4,"id":2,"isFinal":true,"startMs":3,"text":"thank you for","type":"line"}',
  ];
  const result = score(['Good morning.', 'Thank you all.'], records);
  assert.deepStrictEqual([result.errors, result.words], [1, 5]);
  assert.strictEqual(result.wer, 0.2);
});
