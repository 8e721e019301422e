#!/usr/bin/env node
// A small host that does what the desktop host does with the two programs: it runs a capture
// command of norvi-audio-helper and `transcribe` of norvi-apple-engine, decodes every PCM chunk
// record of the helper and writes the bytes to the engine's standard input, stops the capture
// with SIGTERM (on Ctrl-C or after --duration), closes the engine's input once the helper has
// written "stream_ended", and waits for the engine to finish. It prints the transcript for
// people, or the engine's records unchanged with --json.
//
// The two programs run in a session of their own, out of the terminal's process group: a
// Ctrl-C reaches only the host, which then stops them in order (the capture first, then the
// engine's input closed and its last lines printed) and exits 0; a second Ctrl-C kills them.
// Should the host itself die, neither outlives it: the capture's next write fails on the pipe
// nobody reads, and the engine's input ends, after which its output has no reader either.
//
// Whatever else ends the host early (a program that cannot be started, a line of either that is
// not a JSON record) is reported on one line beginning `host: `, both programs are killed and
// the status is 1. A reader of the host's output that goes away (`| head`) ends it quietly with
// status 0, both programs killed. The two programs' standard-error lines are passed on as they
// come, each prefixed with the program's name.
'use strict';

const { spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');

const usage = `Usage: norvi-host.js --language <code> [--target <code>] [--vocabulary <json array>]
                     [--source tap-stream|sck-stream] [--duration <seconds>] [--chunks <count>]
                     [--json] [--stats] [--bin <folder>] [-- <options for the capture command>]`;

function parseArguments(argv) {
  const options = { source: 'tap-stream', json: false, stats: false, captureArguments: [],
                    bin: path.join(__dirname, '..', 'build', 'bin') };
  const valued = { '--language': 'language', '--target': 'target', '--vocabulary': 'vocabulary',
                   '--source': 'source', '--duration': 'duration', '--chunks': 'chunks', '--bin': 'bin' };
  for (let i = 0; i < argv.length; i += 1) {
    const argument = argv[i];
    if (argument === '--') {
      options.captureArguments = argv.slice(i + 1);
      break;
    }
    if (argument === '--json' || argument === '--stats') {
      options[argument.slice(2)] = true;
    } else if (valued[argument] && i + 1 < argv.length) {
      options[valued[argument]] = argv[i += 1];
    } else {
      throw new Error(`unknown or incomplete option ${argument}\n${usage}`);
    }
  }
  if (!options.language) throw new Error(`--language is required\n${usage}`);
  if (!['tap-stream', 'sck-stream'].includes(options.source)) throw new Error(`unknown --source ${options.source}`);
  if (options.duration !== undefined && !(Number(options.duration) > 0)) throw new Error('--duration must be a positive number');
  if (options.chunks !== undefined && !/^[1-9][0-9]*$/.test(options.chunks)) throw new Error('--chunks must be a positive whole number');
  return options;
}

// Node's timers hold at most 2^31 - 1 ms (about 24.8 days); a longer delay fires at once.
const longestTimer = 2 ** 31 - 1;

// Calls `action` once `ms` have passed, waiting in slices that the timers hold; an infinite
// delay never comes. Returns a function that cancels it.
function after(ms, action) {
  let timer = null;
  const arm = (left) => {
    const slice = Math.min(left, longestTimer);
    timer = setTimeout(() => (left > slice ? arm(left - slice) : action()), slice);
  };
  if (Number.isFinite(ms)) arm(ms);
  return () => clearTimeout(timer);
}

// The columns a code point takes on a terminal, erring on the wide side: combining marks and
// format characters none, East Asian wide and full-width characters and emoji two, the rest one.
function cells(codePoint) {
  const character = String.fromCodePoint(codePoint);
  // The emoji variation selector may widen the character before it to two columns.
  if (codePoint === 0xfe0f) return 1;
  if (/[\p{Mn}\p{Me}\p{Cf}]/u.test(character)) return 0;
  if ((codePoint >= 0x1100 && codePoint <= 0x115f) || (codePoint >= 0x231a && codePoint <= 0x23ff) ||
      (codePoint >= 0x2600 && codePoint <= 0x27bf) || (codePoint >= 0x2e80 && codePoint <= 0xa4cf) ||
      (codePoint >= 0xa960 && codePoint <= 0xa97f) || (codePoint >= 0xac00 && codePoint <= 0xd7ff) ||
      (codePoint >= 0xf900 && codePoint <= 0xfaff) || (codePoint >= 0xfe10 && codePoint <= 0xfe6f) ||
      (codePoint >= 0xff00 && codePoint <= 0xff60) || (codePoint >= 0xffe0 && codePoint <= 0xffe6) ||
      (codePoint >= 0x1f000 && codePoint <= 0x1faff) || (codePoint >= 0x20000 && codePoint <= 0x3fffd)) {
    return 2;
  }
  return 1;
}

// `text` on one row of `columns`: control characters (a line feed in a recognized text) become
// spaces, and what does not fit is cut. The last column stays empty, so that no terminal wraps
// (some wrap as soon as the last column is written).
function oneRow(text, columns) {
  const room = Math.max(columns - 1, 1);
  let used = 0;
  let kept = '';
  for (const character of text.replace(/\p{Cc}/gu, ' ')) {
    const width = cells(character.codePointAt(0));
    if (used + width > room) break;
    used += width;
    kept += character;
  }
  return kept;
}

function clock(ms) {
  const minutes = Math.floor(ms / 60000);
  const seconds = ((ms % 60000) / 1000).toFixed(2).padStart(5, '0');
  return `${String(minutes).padStart(2, '0')}:${seconds}`;
}

// Prints the transcript: on a terminal the volatile line is rewritten in place, cut to one row
// of the terminal's width so that clearing that row removes all of it; elsewhere only final
// lines and translations are printed.
class TranscriptPrinter {
  constructor(output, json) {
    this.output = output;
    this.json = json;
    this.live = Boolean(output.isTTY) && !json;
    // The volatile line on screen, or null.
    this.pending = null;
  }

  record(line, record) {
    if (this.json) {
      this.output.write(`${line}\n`);
      return;
    }
    if (record.type === 'line') {
      this.line(record);
    } else if (record.type === 'error') {
      this.clear();
      process.stderr.write(`engine: ${record.message}\n`);
    } else if (record.type === 'model_download') {
      this.clear();
      this.output.write(`(installing the speech model: ${Math.round(record.fraction * 100)}%)\n`);
    } else if (record.type === 'ready') {
      this.clear();
      this.output.write(`(listening: ${record.speechLocale}${record.translation ? ', translating' : ''})\n`);
    }
  }

  line(record) {
    if (record.translation !== undefined) {
      if (record.isFinal) {
        this.clear();
        this.output.write(`      -> ${record.translation}\n`);
      } else if (this.live) {
        this.show(`  ${record.text}  -> ${record.translation}`);
      }
      return;
    }
    if (record.isFinal) {
      this.clear();
      // The engine leaves the times out when the recognizer gave none it could use.
      const times = Number.isFinite(record.startMs) && Number.isFinite(record.endMs)
        ? `[${clock(record.startMs)}-${clock(record.endMs)}] ` : '';
      this.output.write(`${String(record.id).padStart(3)} ${times}${record.text}\n`);
    } else if (this.live) {
      this.show(`  ${record.text}`);
    }
  }

  show(text) {
    this.pending = oneRow(text, this.output.columns || 80);
    this.output.write(`\r\x1b[2K${this.pending}`);
  }

  clear() {
    if (this.pending !== null) this.output.write('\r\x1b[2K');
    this.pending = null;
  }

  // Writes a line of a program's standard error: on a shared terminal the volatile line makes
  // way for it and comes back below it.
  aside(line) {
    const volatile = this.pending;
    this.clear();
    process.stderr.write(`${line}\n`);
    if (volatile !== null) this.show(volatile);
  }
}

// Passes a program's standard-error lines on as they come, each beginning with the program's
// name (the programs' own failure and debug lines already do).
function passOn(stream, name, printer) {
  readline.createInterface({ input: stream }).on('line', (line) => {
    printer.aside(line.startsWith(`${name}: `) ? line : `${name}: ${line}`);
  });
}

// A line of a program's standard output as a record, or null when it is not a JSON object.
function recordOf(line) {
  try {
    const record = JSON.parse(line);
    return record !== null && typeof record === 'object' && !Array.isArray(record) ? record : null;
  } catch {
    return null;
  }
}

// At most 200 characters of a line, for a message.
function excerpt(line) {
  return line.length > 200 ? `${line.slice(0, 200)}...` : line;
}

function ending(result) {
  return result.signal ?? `status ${result.code}`;
}

function exited(child) {
  return new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
}

async function main() {
  const options = parseArguments(process.argv.slice(2));
  const printer = new TranscriptPrinter(process.stdout, options.json);
  const children = [];
  // A host that ends by an error of its own takes both with it.
  process.on('exit', () => {
    for (const child of children) {
      if (child.pid !== undefined && child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    }
  });
  // Ends the run at once: the message on one line, both programs killed on the way out.
  function fail(message) {
    printer.clear();
    process.stderr.write(`host: ${message}\n`);
    process.exit(1);
  }
  // A reader of our output that has gone wants nothing more: end quietly.
  process.stdout.on('error', (error) => {
    if (error.code === 'EPIPE') process.exit(0);
    fail(`cannot write the transcript: ${error.message}`);
  });
  // Standard error often goes to the same reader (`2>&1 | head`): gone, it ends the run as quietly.
  process.stderr.on('error', (error) => process.exit(error.code === 'EPIPE' ? 0 : 1));

  function start(name, programArguments, stdio) {
    const child = spawn(path.join(options.bin, name), programArguments, { stdio, detached: true });
    children.push(child);
    child.on('error', (error) => fail(`cannot start ${name}: ${error.message}`));
    return child;
  }
  const engineArguments = ['transcribe', '--language', options.language];
  if (options.target) engineArguments.push('--target', options.target);
  if (options.vocabulary) engineArguments.push('--vocabulary', options.vocabulary);
  const engine = start('norvi-apple-engine', engineArguments, ['pipe', 'pipe', 'pipe']);
  const helper = start('norvi-audio-helper', [options.source, ...options.captureArguments], ['ignore', 'pipe', 'pipe']);
  passOn(engine.stderr, 'norvi-apple-engine', printer);
  passOn(helper.stderr, 'norvi-audio-helper', printer);
  const engineDone = exited(engine);
  const helperDone = exited(helper);
  const stats = { chunks: 0, bytes: 0, lines: 0, finals: 0 };

  // The engine may go before its input ends (a failure); what is still written then is lost
  // with it, and the failure is reported below.
  engine.stdin.on('error', () => {});
  readline.createInterface({ input: engine.stdout }).on('line', (line) => {
    const record = recordOf(line);
    if (record === null) fail(`norvi-apple-engine wrote a line that is not a JSON record: ${excerpt(line)}`);
    if (record.type === 'line' && record.translation === undefined) {
      stats.lines += 1;
      if (record.isFinal) stats.finals += 1;
    }
    printer.record(line, record);
  });

  let streamEnded = false;
  let draining = false;
  const helperLines = readline.createInterface({ input: helper.stdout });
  const helperLinesClosed = new Promise((resolve) => helperLines.once('close', resolve));
  // An engine that has gone takes no more input: keep reading the helper to its end.
  engineDone.then(() => helperLines.resume());
  helperLines.on('line', (line) => {
    const record = recordOf(line);
    if (record === null) fail(`norvi-audio-helper wrote a line that is not a JSON record: ${excerpt(line)}`);
    if (record.type === 'pcm_s16le') {
      if (typeof record.data !== 'string') fail(`norvi-audio-helper wrote a chunk without data: ${excerpt(line)}`);
      const pcm = Buffer.from(record.data, 'base64');
      stats.chunks += 1;
      stats.bytes += pcm.length;
      // The moment the stream's first 100 ms had arrived: what the records' times count from,
      // less that chunk, on the wall clock (for bench/latency).
      if (stats.chunks === 1 && options.stats) {
        process.stderr.write(`host: first chunk at ${(performance.timeOrigin + performance.now()).toFixed(1)} ms since the epoch\n`);
      }
      if (options.chunks !== undefined && stats.chunks === Number(options.chunks)) stop();
      // Back-pressure: stop reading the helper while the engine's input is full, so nothing
      // is dropped and nothing piles up here. Lines already read still arrive meanwhile.
      if (!engine.stdin.write(pcm) && !draining) {
        draining = true;
        helperLines.pause();
        engine.stdin.once('drain', () => {
          draining = false;
          helperLines.resume();
        });
      }
    } else if (record.type === 'stream_ended') {
      streamEnded = true;
    }
    // A failed start ("stream_start_failed") needs nothing here: the helper says why on its
    // standard error, which is passed on.
  });

  let stopping = false;
  function stop() {
    if (stopping) return;
    stopping = true;
    helper.kill('SIGTERM');
  }
  let interrupts = 0;
  function interrupted() {
    interrupts += 1;
    if (interrupts === 1) {
      stop();
    } else {
      process.stderr.write('host: interrupted again: stopping both programs at once\n');
      process.exit(130);
    }
  }
  process.on('SIGINT', interrupted);
  process.on('SIGTERM', stop);
  const cancelTimer = options.duration === undefined ? () => {} : after(Number(options.duration) * 1000, stop);
  // Without an engine there is nothing to capture for.
  engineDone.then(stop);

  const helperResult = await helperDone;
  cancelTimer();
  await helperLinesClosed;
  engine.stdin.end();
  const engineResult = await engineDone;
  printer.clear();

  if (options.stats) {
    const cpu = process.cpuUsage();
    process.stderr.write(`host: ${stats.chunks} chunks, ${stats.bytes} bytes to the engine, ` +
                         `${stats.lines} line records (${stats.finals} final); ` +
                         `norvi-audio-helper ${ending(helperResult)}${streamEnded ? ' after "stream_ended"' : ''}, ` +
                         `norvi-apple-engine ${ending(engineResult)}; ` +
                         `host CPU ${((cpu.user + cpu.system) / 1e6).toFixed(3)} s\n`);
  }
  // The programs' own messages have been passed on above.
  const failures = [];
  if (helperResult.code !== 0 || !streamEnded) {
    failures.push(`norvi-audio-helper ended with ${ending(helperResult)}${streamEnded ? '' : ' before "stream_ended"'}`);
  }
  if (engineResult.code !== 0) failures.push(`norvi-apple-engine ended with ${ending(engineResult)}`);
  if (failures.length > 0) {
    for (const failure of failures) process.stderr.write(`host: ${failure}\n`);
    process.exitCode = 1;
  }
}

if (require.main === module) {
  main().catch((error) => {
    process.stderr.write(`host: ${error.message}\n`);
    process.exit(1);
  });
}

module.exports = { TranscriptPrinter, after, oneRow };
