#!/usr/bin/env node
// Latency of the live road, measured from outside as a user sees it: runs the host (tap-stream
// into transcribe --target es, records unchanged with --json), plays the clip into the audio
// server at a known moment, notes when each record arrives, and reports per utterance the delay
// from the speech's onset to its first provisional line, from the end of speech to the final
// line, and to that line's translation, then the median and the worst of each.
//
//   node bench/latency/latency.js <clip.wav> <speech.json> [host options...]
//
// speech.json lists each utterance's text, onset and end in seconds from the clip's start. The
// clip is 48 kHz mono 16-bit; pacat plays it into the sink "speaker" of $PULSE_SERVER, its
// stream made before the clip is written: the server starts playing it as soon as the clip's
// first second is buffered, at once, so the moment of the write is the moment of play within a
// few milliseconds (which then count as delay). A second of buffer keeps the playback whole on a
// busy machine, where a short one runs dry and stretches the speech with gaps.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');

const now = () => performance.timeOrigin + performance.now();

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

function waitFor(emitter, predicate) {
  return new Promise((resolve) => {
    const listener = (...values) => {
      if (predicate(...values)) {
        emitter.off('line', listener);
        resolve();
      }
    };
    emitter.on('line', listener);
  });
}

async function main() {
  const os = require('node:os');
  console.log(`latency: load average ${os.loadavg().map((value) => value.toFixed(1)).join(' ')} on ${os.cpus().length} cores`);
  const [clipPath, speechPath, ...hostOptions] = process.argv.slice(2);
  const speech = JSON.parse(fs.readFileSync(speechPath, 'utf8'));
  const wav = fs.readFileSync(clipPath);
  const pcm = wav.subarray(wav.indexOf('data') + 8);
  const clipSeconds = pcm.length / 2 / 48000;

  const duration = clipSeconds + 4;
  const spawned = now();
  const host = spawn(process.execPath, [path.join(__dirname, '..', '..', 'host', 'norvi-host.js'),
                                        '--language', 'en-US', '--target', 'es', '--json',
                                        '--duration', String(duration), '--stats', ...hostOptions],
                     { stdio: ['ignore', 'pipe', 'pipe'] });
  let firstChunk = null;
  let chunks = 0;
  readline.createInterface({ input: host.stderr }).on('line', (line) => {
    const match = /^host: first chunk at ([0-9.]+) ms/.exec(line);
    const counts = /^host: ([0-9]+) chunks/.exec(line);
    if (match) firstChunk = Number(match[1]);
    else if (counts) chunks = Number(counts[1]);
    else process.stderr.write(`${line}\n`);
  });
  const arrivals = [];
  const lines = readline.createInterface({ input: host.stdout });
  lines.on('line', (line) => arrivals.push({ at: now(), record: JSON.parse(line) }));
  const hostDone = new Promise((resolve) => host.on('close', resolve));

  // The engine is ready, and the capture has had a moment to start.
  await waitFor(lines, (line) => JSON.parse(line).type === 'ready');
  const player = spawn('pacat', ['--playback', '--device=speaker', '--rate=48000', '--channels=1',
                                 '--format=s16le', '--latency-msec=1000', '--raw'],
                       { stdio: ['pipe', 'ignore', 'inherit'] });
  await new Promise((resolve) => setTimeout(resolve, 1000));
  const played = now();
  // The player is stopped once the host is done, possibly before it has taken the whole clip.
  player.stdin.on('error', () => {});
  player.stdin.end(pcm);
  const status = await hostDone;
  player.kill();
  if (status !== 0) throw new Error(`the host ended with status ${status}`);

  // Each line id goes to the utterance its final line's start falls in (or the closest before):
  // the final lines' times count from the capture's start, a chunk (100 ms) before the first
  // chunk reached the host. A line without a final goes by the moment it arrived. Arrival times
  // alone would misplace lines once the recognizer falls behind real time on a busy machine.
  const byId = new Map();
  for (const { at, record } of arrivals) {
    if (record.type !== 'line') continue;
    if (!byId.has(record.id)) byId.set(record.id, { first: at, volatile: null, final: null, translation: null, text: '' });
    const entry = byId.get(record.id);
    if (!record.isFinal && record.translation === undefined && entry.volatile === null) entry.volatile = at;
    if (record.isFinal && record.translation === undefined) {
      entry.final = at;
      entry.text = record.text;
      entry.startMs = record.startMs;
    }
    if (record.isFinal && record.translation !== undefined) entry.translation = at;
  }
  if (firstChunk === null) throw new Error('no chunk reached the host');
  const captureStart = firstChunk - 100;
  console.log(`latency: the capture started ${((captureStart - spawned) / 1000).toFixed(2)} s after the host, ` +
              `the clip ${((played - spawned) / 1000).toFixed(2)} s after it`);
  // A capture starved of the processor drops what its jitter buffer cannot hold: its stream
  // time then falls behind the clock, and the lines are misplaced and heard worse.
  // The host stops the capture when its --duration from its start is over.
  const capturing = (spawned + duration * 1000 - captureStart) / 1000;
  const lost = capturing - chunks / 10;
  console.log(`latency: ${(chunks / 10).toFixed(1)} s of audio captured in ${capturing.toFixed(1)} s` +
              `${lost > 0.5 ? `: about ${lost.toFixed(1)} s lost, the figures below are not to be trusted` : ''}`);
  const results = speech.map((utterance) => ({ ...utterance, ids: [] }));
  for (const [id, entry] of byId) {
    // Half a second of slack: a final line may start a little before the measured onset.
    const offset = entry.startMs !== undefined ? (captureStart - played + entry.startMs) / 1000 + 0.5
                                               : (entry.first - played) / 1000;
    let index = results.length - 1;
    while (index > 0 && offset < results[index].onset) index -= 1;
    results[index].ids.push({ id, ...entry });
  }

  const columns = { onsetToVolatile: [], endToFinal: [], endToTranslation: [] };
  const seconds = (value) => (value === null ? '   -  ' : `${value.toFixed(2)} s`);
  for (const [index, utterance] of results.entries()) {
    const onset = played + utterance.onset * 1000;
    const end = played + utterance.end * 1000;
    const first = utterance.ids.find((entry) => entry.volatile !== null);
    const last = utterance.ids.at(-1);
    const delays = {
      onsetToVolatile: first ? (first.volatile - onset) / 1000 : null,
      endToFinal: last && last.final !== null ? (last.final - end) / 1000 : null,
      endToTranslation: last && last.translation !== null ? (last.translation - end) / 1000 : null,
    };
    for (const key of Object.keys(columns)) if (delays[key] !== null) columns[key].push(delays[key]);
    const heard = utterance.ids.map((entry) => entry.text).join(' / ');
    console.log(`latency: ${String(index + 1).padStart(2)}  onset→volatile ${seconds(delays.onsetToVolatile)}` +
                `  end→final ${seconds(delays.endToFinal)}  end→translation ${seconds(delays.endToTranslation)}` +
                `  "${utterance.text}" heard "${heard}"`);
  }
  for (const [key, name] of [['onsetToVolatile', 'onset → first volatile line'],
                             ['endToFinal', 'end of speech → final line'],
                             ['endToTranslation', 'end of speech → its translation']]) {
    const values = columns[key];
    if (values.length === 0) {
      console.log(`latency: ${name}: none measured`);
      continue;
    }
    console.log(`latency: ${name}: median ${median(values).toFixed(2)} s, worst ${Math.max(...values).toFixed(2)} s` +
                ` (${values.length} of ${results.length} utterances)`);
  }
}

main().catch((error) => {
  process.stderr.write(`latency: ${error.message}\n`);
  process.exitCode = 1;
});
