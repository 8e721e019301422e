#!/usr/bin/env node
// Runs `ENGINE transcribe --language en-US` once with no audio (standard input /dev/null), then
// once on each raw file (16 kHz mono s16le) given as its standard input, so it reads as fast as
// it can. While each run lasts, samples /proc/PID/status and /proc/PID/stat every 100 ms and
// keeps the last values: the peak resident memory (VmHWM) and the CPU time of all its threads.
// Prints a row per run (audio seconds, peak memory, CPU seconds, CPU seconds per audio second,
// wall seconds, final lines, all lines, load average at the start), then how the longest run
// compares with the 60 s one (or the first): memory above the no-audio run, and CPU per audio
// second. Used by babble_bench.sh; exits 1 when a run fails.
//
//   node bench/apple-engine/babble_runs.js ENGINE CLK_TCK RAW...
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const { memoryKiB, cpuTicks, loadAverage } = require('./engine_proc.js');

const [enginePath, ticksText, ...rawFiles] = process.argv.slice(2);
const ticksPerSecond = Number(ticksText);
if (!enginePath || !(ticksPerSecond > 0) || rawFiles.length === 0) {
  console.error('usage: babble_runs.js ENGINE CLK_TCK RAW...');
  process.exit(2);
}
const bytesPerSecond = 32000;

function runOnce(inputPath) {
  return new Promise((resolve) => {
    const load = loadAverage();
    const input = fs.openSync(inputPath, 'r');
    const started = process.hrtime.bigint();
    const engine = spawn(enginePath, ['transcribe', '--language', 'en-US'], {
      stdio: [input, 'pipe', 'pipe'],
    });
    fs.closeSync(input);
    let memory = null;
    let ticks = null;
    const sample = () => {
      memory = memoryKiB(engine.pid) || memory;
      const now = cpuTicks(engine.pid);
      if (now !== null) ticks = now;
    };
    sample();
    const sampler = setInterval(sample, 100);

    let lines = 0;
    let finals = 0;
    let pending = '';
    const onLine = (line) => {
      if (!line) return;
      try {
        const record = JSON.parse(line);
        if (record.type === 'line') {
          lines += 1;
          if (record.isFinal) finals += 1;
        }
      } catch {
        // Counted below only as a line that is not a record.
      }
    };
    engine.stdout.setEncoding('utf8');
    engine.stdout.on('data', (text) => {
      const parts = (pending + text).split('\n');
      pending = parts.pop();
      parts.forEach(onLine);
    });
    let standardError = '';
    engine.stderr.setEncoding('utf8');
    engine.stderr.on('data', (text) => {
      standardError = (standardError + text).slice(-2000);
    });
    engine.on('error', (error) => {
      clearInterval(sampler);
      resolve({ failure: error.message });
    });
    engine.on('close', (code, signal) => {
      clearInterval(sampler);
      onLine(pending);
      const wall = Number(process.hrtime.bigint() - started) / 1e9;
      const failure =
        code === 0 ? null : `ended with ${signal || `status ${code}`}: ${standardError.trim()}`;
      resolve({
        audio: fs.statSync(inputPath).size / bytesPerSecond,
        peakMB: memory ? memory.hwm / 1024 : NaN,
        cpu: ticks === null ? NaN : ticks / ticksPerSecond,
        wall,
        finals,
        lines,
        load,
        failure,
      });
    });
  });
}

const columns = ['audio s', 'peak MB', 'CPU s', 'CPU s/audio s', 'wall s', 'finals', 'lines', 'load'];
const row = (cells) => console.log(cells.map((cell) => String(cell).padStart(14)).join(''));

async function main() {
  row(columns);
  const runs = [];
  let failed = false;
  for (const inputPath of ['/dev/null', ...rawFiles]) {
    const run = await runOnce(inputPath);
    if (run.failure) {
      console.log(`babble: the run on ${inputPath} failed: ${run.failure}`);
      failed = true;
      continue;
    }
    runs.push(run);
    row([
      run.audio.toFixed(0),
      run.peakMB.toFixed(1),
      run.cpu.toFixed(2),
      run.audio > 0 ? (run.cpu / run.audio).toFixed(3) : '-',
      run.wall.toFixed(1),
      run.finals,
      run.lines,
      run.load,
    ]);
  }
  const base = runs.find((run) => run.audio === 0);
  const withAudio = runs.filter((run) => run.audio > 0);
  if (!base || withAudio.length < 2) {
    console.log('flatness: needs the no-audio run and two runs with audio');
    process.exit(failed ? 1 : 0);
  }
  const last = withAudio[withAudio.length - 1];
  const reference = withAudio.find((run) => run.audio === 60 && run !== last) || withAudio[0];
  const above = (run) => run.peakMB - base.peakMB;
  const perSecond = (run) => run.cpu / run.audio;
  const beyond = (run) => (run.cpu - base.cpu) / run.audio;
  const ratio = (a, b) => (b > 0 ? `x${(a / b).toFixed(2)}` : 'x?');
  console.log(
    `flatness, ${last.audio.toFixed(0)} s run against ${reference.audio.toFixed(0)} s run: ` +
      `memory above the no-audio run ${above(last).toFixed(1)} MB against ` +
      `${above(reference).toFixed(1)} MB (${ratio(above(last), above(reference))}); ` +
      `CPU per audio second ${perSecond(last).toFixed(3)} against ` +
      `${perSecond(reference).toFixed(3)} (${ratio(perSecond(last), perSecond(reference))}), ` +
      `without the no-audio run's CPU ${beyond(last).toFixed(3)} against ` +
      `${beyond(reference).toFixed(3)} (${ratio(beyond(last), beyond(reference))})`,
  );
  process.exit(failed ? 1 : 0);
}

main();
