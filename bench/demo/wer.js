#!/usr/bin/env node
// Word error rate of the engine's final lines against the sentences that were spoken:
//   node bench/demo/wer.js "sentence" ... < records.jsonl
// prints one JSON object: errors (substitutions + deletions + insertions of the word-level
// edit distance), words (of the reference), wer, and the two word lists. Words are compared in
// lower case without punctuation, as PocketSphinx writes them.
'use strict';

const fs = require('node:fs');

function words(text) {
  return text.toLowerCase().replace(/[^a-z0-9' ]+/g, ' ').split(/\s+/).filter(Boolean);
}

// Levenshtein distance over words, one row at a time.
function editDistance(reference, hypothesis) {
  let previous = Array.from({ length: hypothesis.length + 1 }, (_, j) => j);
  for (let i = 1; i <= reference.length; i += 1) {
    const current = [i];
    for (let j = 1; j <= hypothesis.length; j += 1) {
      const substitution = previous[j - 1] + (reference[i - 1] === hypothesis[j - 1] ? 0 : 1);
      current.push(Math.min(substitution, previous[j] + 1, current[j - 1] + 1));
    }
    previous = current;
  }
  return previous[hypothesis.length];
}

function score(sentences, recordLines) {
  const reference = sentences.flatMap(words);
  const hypothesis = [];
  for (const line of recordLines) {
    if (!line.startsWith('{')) continue;
    const record = JSON.parse(line);
    if (record.type === 'line' && record.isFinal && record.translation === undefined) {
      hypothesis.push(...words(record.text));
    }
  }
  const errors = editDistance(reference, hypothesis);
  return { errors, words: reference.length, wer: errors / reference.length, reference, hypothesis };
}

module.exports = { words, editDistance, score };

if (require.main === module) {
  const lines = fs.readFileSync(0, 'utf8').split('\n');
  process.stdout.write(`${JSON.stringify(score(process.argv.slice(2), lines))}\n`);
}
