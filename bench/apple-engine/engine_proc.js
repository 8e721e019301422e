// What /proc tells about a running process, for the engine benches (babble_runs.js,
// hour_input.js): resident memory now and at its peak, CPU time, bytes read. Each reader returns
// null once the process is gone.
'use strict';
const fs = require('node:fs');

function read(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    return null;
  }
}

// VmRSS and VmHWM (the peak) in KiB; a process that has exited (or a zombie) gives null.
function memoryKiB(pid) {
  const status = read(`/proc/${pid}/status`);
  const rss = status && /^VmRSS:\s+(\d+) kB$/m.exec(status);
  const hwm = status && /^VmHWM:\s+(\d+) kB$/m.exec(status);
  return rss && hwm ? { rss: Number(rss[1]), hwm: Number(hwm[1]) } : null;
}

// User plus system time of all the process's threads, in clock ticks (fields 14 and 15 of
// /proc/PID/stat, counted after the command name, which may hold spaces and parentheses).
function cpuTicks(pid) {
  const stat = read(`/proc/${pid}/stat`);
  if (!stat) return null;
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  // fields[0] is field 3 (the state).
  return Number(fields[11]) + Number(fields[12]);
}

// Bytes the process has read through read(2) and its kind, from any descriptor.
function readBytes(pid) {
  const io = read(`/proc/${pid}/io`);
  const match = io && /^rchar:\s+(\d+)$/m.exec(io);
  return match ? Number(match[1]) : null;
}

function loadAverage() {
  return (read('/proc/loadavg') || '?').split(' ')[0];
}

module.exports = { memoryKiB, cpuTicks, readBytes, loadAverage };
