#!/usr/bin/env node
// Starts `ENGINE transcribe --language en-US` with its standard input a pipe (node's, a Unix
// socket pair as the host's is), waits for its "ready" record, then writes the whole of RAW
// (16 kHz mono s16le) into the pipe as fast as the engine takes it (the stream's back-pressure).
// Once a second for WATCH seconds it prints the seconds since the writing began, the audio the
// engine has read from the pipe (its /proc/PID/io rchar beyond the value at "ready", when its
// reader waits on the still empty pipe, over 32000 bytes a second), the audio recognised (the
// last final line's endMs) and its resident memory (VmRSS). Then it stops the engine with
// SIGTERM and prints the lowest and highest resident memory of the watch, and its peak (VmHWM).
// Used by hour_input_bench.sh; exits 1 when the engine fails before the watch is over.
//
//   node bench/apple-engine/hour_input.js ENGINE RAW WATCH
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const { memoryKiB, readBytes, loadAverage } = require('./engine_proc.js');

const [enginePath, rawPath, watchText] = process.argv.slice(2);
const watch = Number(watchText);
if (!enginePath || !rawPath || !Number.isInteger(watch) || watch <= 0) {
  console.error('usage: hour_input.js ENGINE RAW WATCH_SECONDS');
  process.exit(2);
}
const bytesPerSecond = 32000;
const totalBytes = fs.statSync(rawPath).size;

const engine = spawn(enginePath, ['transcribe', '--language', 'en-US'], {
  stdio: ['pipe', 'pipe', 'pipe'],
});
let standardError = '';
engine.stderr.setEncoding('utf8');
engine.stderr.on('data', (text) => {
  standardError = (standardError + text).slice(-2000);
});
// Once the engine is stopped, the rest of the hour has nowhere to go.
engine.stdin.on('error', () => {});

let ended = null;
let stopping = false;
let lastFinalMs = null;
let readAtReady = null;
let source = null;
let started = null;
const seconds = () => Number(process.hrtime.bigint() - started) / 1e9;
const residents = [];
let peakKiB = null;

function finish(problem) {
  const mb = (kib) => (kib / 1024).toFixed(1);
  if (residents.length > 0) {
    console.log(
      `resident memory over the watch: lowest ${mb(Math.min(...residents))} MB, highest ` +
        `${mb(Math.max(...residents))} MB, peak (VmHWM) ${peakKiB === null ? '?' : mb(peakKiB)} MB`,
    );
  }
  if (problem) {
    console.log(`hour_input: ${problem}${standardError ? `: ${standardError.trim()}` : ''}`);
    process.exit(1);
  }
  process.exit(0);
}

function tick() {
  const memory = memoryKiB(engine.pid);
  const read = readBytes(engine.pid);
  if (memory === null || read === null) return;
  residents.push(memory.rss);
  peakKiB = memory.hwm;
  const taken = (read - readAtReady) / bytesPerSecond;
  const recognised = lastFinalMs === null ? '-' : (lastFinalMs / 1000).toFixed(1);
  console.log(
    [seconds().toFixed(1), taken.toFixed(1), recognised, (memory.rss / 1024).toFixed(1)]
      .map((cell) => cell.padStart(14))
      .join(''),
  );
}

function startWriting() {
  readAtReady = readBytes(engine.pid);
  console.log(
    `${(totalBytes / bytesPerSecond / 60).toFixed(1)} minutes of audio to write, load average ${loadAverage()}`,
  );
  console.log(['elapsed s', 'taken in s', 'recognised s', 'resident MB'].map((c) => c.padStart(14)).join(''));
  started = process.hrtime.bigint();
  source = fs.createReadStream(rawPath, { highWaterMark: 65536 });
  source.pipe(engine.stdin);
  let ticks = 0;
  const timer = setInterval(() => {
    ticks += 1;
    tick();
    if (ticks >= watch) {
      clearInterval(timer);
      stopping = true;
      source.unpipe(engine.stdin);
      source.destroy();
      if (ended) {
        finish(null);
        return;
      }
      engine.kill('SIGTERM');
      // A clean stop takes well under this; past it the engine is killed.
      setTimeout(() => engine.kill('SIGKILL'), 10000).unref();
    }
  }, 1000);
}

let pending = '';
engine.stdout.setEncoding('utf8');
engine.stdout.on('data', (text) => {
  const parts = (pending + text).split('\n');
  pending = parts.pop();
  for (const line of parts) {
    let record;
    try {
      record = JSON.parse(line);
    } catch {
      continue;
    }
    if (record.type === 'ready' && started === null) {
      startWriting();
    } else if (record.type === 'line' && record.isFinal && typeof record.endMs === 'number') {
      lastFinalMs = record.endMs;
    }
  }
});

engine.on('error', (error) => finish(`could not start ${enginePath}: ${error.message}`));
engine.on('exit', (code, signal) => {
  ended = { code, signal };
  if (stopping) {
    console.log(`engine stopped: ${signal ? `signal ${signal}` : `status ${code}`}`);
    finish(null);
  } else if (started === null) {
    finish(`the engine ended before it was ready (${signal || `status ${code}`})`);
  } else if (code === 0) {
    // The whole input was taken and recognised before the watch was over.
    console.log(`engine ended after ${seconds().toFixed(1)} s with the whole input`);
    finish(null);
  } else {
    finish(`the engine ended after ${seconds().toFixed(1)} s with ${signal || `status ${code}`}`);
  }
});
