#!/usr/bin/env node
// The lag of tap-stream's capture behind the sink's own monitor, click by click.
//
//   node bench/latency/click_lag.js <helper> <track.wav> <seconds>
//
// Records at once `<helper> tap-stream` (16 kHz mono chunks, base64 in "data") and parec on
// speaker.monitor (48 kHz mono 16-bit, 10 ms fragments) of $PULSE_SERVER, then plays the track
// (one click at the start of every second) into "speaker" with pacat. Each click's onset is
// found in both recordings; its moment in each is the onset's sample position on that
// recording's own time line. A recording's time line is fixed by when its data arrives: data
// cannot arrive before it exists, so over a window of ten seconds the read that arrived
// earliest for its position (arrival time less the position) gives the moment of the
// recording's first sample. The lag of a click is its moment in the capture less its moment in
// the monitor: the capture's jitter buffer, its 10 ms cycles and whatever its per-stream monitors
// add over the sink's monitor as a client sees it.
//
// The helper runs under a shell of its own: it leaves out its parent's process tree, and the
// player is a child of this script. Two seconds after the track both recordings are stopped
// (the shell passes the termination on and waits for the helper's end).
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const readline = require('node:readline');

const now = () => performance.now() / 1000;
const monitorRate = 48000;
const captureRate = 16000;
const threshold = 3000; // of 32767; the bursts peak near 16384

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

// A recording: its samples in pieces, and for each piece its arrival time and the sample count
// after it.
class Recording {
  constructor(rate) {
    this.rate = rate;
    this.pieces = [];
    this.arrivals = [];
    this.count = 0;
  }

  add(samples, at) {
    this.pieces.push(samples);
    this.count += samples.length;
    this.arrivals.push({ at, count: this.count });
  }

  samples() {
    const all = new Int16Array(this.count);
    let at = 0;
    for (const piece of this.pieces) {
      all.set(piece, at);
      at += piece.length;
    }
    return all;
  }

  // The moment of the first sample, as the earliest arrivals within `span` seconds (of the
  // recording's time line) around `seconds` say.
  origin(seconds, span = 5) {
    let best = Infinity;
    for (const { at, count } of this.arrivals) {
      const position = count / this.rate;
      if (Math.abs(position - seconds) <= span)
        best = Math.min(best, at - position);
    }
    return best;
  }

  // The moment of every onset: a sample beyond the threshold after at least half a second of
  // samples below it.
  onsets() {
    const samples = this.samples();
    const quiet = this.rate / 2;
    const found = [];
    let lastLoud = -quiet;
    for (let i = 0; i < samples.length; i += 1) {
      if (Math.abs(samples[i]) < threshold)
        continue;
      if (i - lastLoud >= quiet) {
        const position = i / this.rate;
        found.push(this.origin(position) + position);
      }
      lastLoud = i;
    }
    return found;
  }
}

function startParec(recording) {
  const parec = spawn('parec', ['-d', 'speaker.monitor', '--raw', '--format=s16le', `--rate=${monitorRate}`,
                                '--channels=1', '--latency-msec=10'], { stdio: ['ignore', 'pipe', 'inherit'] });
  let rest = Buffer.alloc(0);
  parec.stdout.on('data', (data) => {
    const at = now();
    const bytes = Buffer.concat([rest, data]);
    const whole = bytes.length & ~1;
    rest = bytes.subarray(whole);
    const copy = Buffer.from(bytes.subarray(0, whole));
    recording.add(new Int16Array(copy.buffer, copy.byteOffset, whole / 2), at);
  });
  return parec;
}

function startHelper(helper, seconds, recording) {
  // The shell passes a termination on to the helper and waits for its end.
  const child = spawn('sh', ['-c', 'trap \'kill -TERM "$helper"\' TERM INT; "$@" & helper=$!; wait "$helper"; wait "$helper"',
                             'sh', helper, 'tap-stream', '--duration', String(seconds)],
                      { stdio: ['ignore', 'pipe', 'inherit'] });
  let at = 0;
  child.stdout.on('data', () => { at = now(); });
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const record = JSON.parse(line);
    if (record.type !== 'pcm_s16le')
      return;
    const bytes = Buffer.from(record.data, 'base64');
    recording.add(new Int16Array(bytes.buffer, bytes.byteOffset, bytes.length / 2), at);
  });
  return child;
}

const ended = (child) => new Promise((resolve) => {
  if (child.exitCode !== null || child.signalCode !== null)
    resolve();
  else
    child.on('exit', () => resolve());
});
const sleep = (seconds) => new Promise((resolve) => setTimeout(resolve, seconds * 1000));

async function main() {
  const [helper, track, secondsText] = process.argv.slice(2);
  const seconds = Number(secondsText);
  const loads = [os.loadavg()];
  const monitor = new Recording(monitorRate);
  const capture = new Recording(captureRate);
  const parec = startParec(monitor);
  const tap = startHelper(helper, seconds + 8, capture);
  while (monitor.count === 0 || capture.count === 0)
    await sleep(0.05);
  await sleep(1);
  const playedAt = now();
  const player = spawn('pacat', ['--playback', '--file-format=wav', '--latency-msec=20', '-d', 'speaker', track],
                       { stdio: 'inherit' });
  const minuteLoads = setInterval(() => loads.push(os.loadavg()), 60000);
  await ended(player);
  clearInterval(minuteLoads);
  // pacat ends with status 0 on SIGTERM too: a track that ended early shows in its length.
  if (player.exitCode !== 0 || now() - playedAt < seconds + 2)
    console.log(`click lag: the player ended after ${(now() - playedAt).toFixed(1)} s (${player.signalCode ?? `status ${player.exitCode}`})`);
  loads.push(os.loadavg());
  await sleep(2);
  parec.kill('SIGINT');
  tap.kill('SIGTERM');
  await Promise.all([ended(parec), ended(tap)]);
  await sleep(0.2);

  console.log(`click lag: recorded ${(monitor.count / monitorRate).toFixed(1)} s of the monitor, ${(capture.count / captureRate).toFixed(1)} s of the capture`);
  const inMonitor = monitor.onsets();
  const inCapture = capture.onsets();
  if (process.env.CLICK_LAG_DEBUG) console.log(inMonitor.map((t) => (t - playedAt).toFixed(3)).join(" "), "|", inCapture.map((t) => (t - playedAt).toFixed(3)).join(" "));
  console.log(`click lag: load average ${loads.map((l) => l[0].toFixed(1)).join(' ')} (1-minute, at the start and every minute) on ${os.cpus().length} cores`);
  console.log(`click lag: ${inMonitor.length} clicks in the monitor, ${inCapture.length} in the capture, ${seconds} played`);
  if (inMonitor.length !== seconds || inCapture.length !== seconds)
    console.log('click lag: the counts differ from the track: clicks are matched in order, so the figures below may be off');
  // The capture may miss the first clicks (a monitor opens a little after its playback stream):
  // its first click is the monitor's that comes latest without coming after it.
  let skip = 0;
  while (skip + 1 < inMonitor.length && inMonitor[skip + 1] <= inCapture[0] + 0.05)
    skip += 1;
  const count = Math.min(inMonitor.length - skip, inCapture.length);
  const lags = [];
  const drift = [];
  for (let i = 0; i < count; i += 1) {
    lags.push((inCapture[i] - inMonitor[i + skip]) * 1000);
    drift.push((inMonitor[i + skip] - inMonitor[skip] - i) * 1000);
  }
  if (skip > 0)
    console.log(`click lag: the capture's first click is the monitor's click ${skip + 1}`);
  console.log('minute  clicks  capture behind monitor (ms): median  min  max   monitor against the track (ms): median  max');
  const medians = [];
  for (let start = 0; start < count; start += 60) {
    const part = lags.slice(start, start + 60);
    const driftPart = drift.slice(start, start + 60);
    medians.push(median(part));
    console.log(`${String(start / 60 + 1).padStart(6)}  ${String(part.length).padStart(6)}  ${median(part).toFixed(1).padStart(38)}  ${Math.min(...part).toFixed(1).padStart(4)}  ${Math.max(...part).toFixed(1).padStart(4)}  ${median(driftPart).toFixed(1).padStart(36)}  ${Math.max(...driftPart.map(Math.abs)).toFixed(1).padStart(4)}`);
  }
  // Least squares over every click: how fast the lag changes.
  const n = lags.length;
  const meanX = (n - 1) / 2;
  const meanY = lags.reduce((a, b) => a + b, 0) / n;
  let sxy = 0;
  let sxx = 0;
  lags.forEach((y, x) => { sxy += (x - meanX) * (y - meanY); sxx += (x - meanX) ** 2; });
  const slope = sxx > 0 ? sxy / sxx * 60 : 0;
  console.log(`click lag: whole run median ${median(lags).toFixed(1)} ms, min ${Math.min(...lags).toFixed(1)} ms, max ${Math.max(...lags).toFixed(1)} ms; `
              + `last minute's median less the first's ${(medians.at(-1) - medians[0]).toFixed(1)} ms; trend ${slope.toFixed(2)} ms per minute`);
  console.log(`click lag: the monitor's clicks against the track's schedule: last ${drift.at(-1).toFixed(1)} ms, largest ${Math.max(...drift.map(Math.abs)).toFixed(1)} ms`);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
