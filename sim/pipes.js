'use strict';
// The gateway's named pipes as the stand-ins meet them: making a pipe where the gateway expects
// it, and reading the 19-byte signals of the signal pipe.

const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const SIGNAL_LEN = 19;

// Makes FILE a named pipe with mode 0666 (and its folder) unless it is one already; throws when
// something else stands there.
function ensureFifo(file) {
  let st;
  try {
    st = fs.lstatSync(file);
  } catch (e) {
    if (e.code !== 'ENOENT') throw e;
    fs.mkdirSync(path.dirname(file), { recursive: true });
    execFileSync('mkfifo', ['-m', '0666', file]);
    return;
  }
  if (!st.isFIFO()) throw new Error(`${file} exists and is not a named pipe`);
}

// Reads the signal pipe FILE (made when missing) and calls onSignal(Buffer of 19 bytes) for each
// signal, however the writes split them. The pipe is held open for writing as well, so it never
// reaches end of file while writers come and go. Result: { socket, pendingBytes() }, the bytes
// of an incomplete signal read so far.
function readSignals(file, onSignal) {
  ensureFifo(file);
  const fd = fs.openSync(file, fs.constants.O_RDWR | fs.constants.O_NONBLOCK | fs.constants.O_NOFOLLOW);
  const socket = new net.Socket({ fd, readable: true, writable: false });
  let pending = Buffer.alloc(0);
  socket.on('data', (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    while (pending.length >= SIGNAL_LEN) {
      const signal = pending.subarray(0, SIGNAL_LEN);
      pending = pending.subarray(SIGNAL_LEN);
      onSignal(signal);
    }
  });
  return { socket, pendingBytes: () => pending.length };
}

module.exports = { SIGNAL_LEN, ensureFifo, readSignals };
