// The gateway's local stand-ins: the door and light controller on the signal pipe, the video
// source on the video pipe, and the test certificates.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { makeRoot, startDoorctl, runVsource, certs } from '../tests/e2e/lib/world.mjs';

test('doorctl logs every 19-byte signal with a time stamp while writers come and go', async (t) => {
  const root = makeRoot();
  const dc = startDoorctl(root);
  t.after(() => dc.stop());
  const fifo = path.join(root, 'tmp', 'dwellosignal.fifo');
  await dc.ready();
  assert.equal(fs.statSync(fifo).mode & 0o777, 0o666);
  // One writer per signal, as the gateway opens the pipe for each one; then two in one write.
  for (const s of ['DWELLO_DOOR_RELEASE', 'DWELLO_LIGHT_SWITCH', 'DWELLO_DOOR_RELEASEDWELLO_DOOR_RELEASE']) {
    const fd = fs.openSync(fifo, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
    fs.writeSync(fd, s);
    fs.closeSync(fd);
  }
  await dc.waitFor('DWELLO_DOOR_RELEASE', { count: 3 });
  await dc.stop();
  assert.equal(dc.lines.length, 4);
  for (const line of dc.lines) assert.match(line, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z DWELLO_(DOOR_RELEASE|LIGHT_SWITCH)$/);
  assert.deepEqual(dc.lines.map((l) => l.split(' ')[1]),
    ['DWELLO_DOOR_RELEASE', 'DWELLO_LIGHT_SWITCH', 'DWELLO_DOOR_RELEASE', 'DWELLO_DOOR_RELEASE']);
});

// Reads the video pipe as the gateway does (non-blocking) and splits it into frames until
// `count` frames are complete.
function readFrames(file, count, timeoutMs = 10000) {
  const fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  const sock = new net.Socket({ fd, readable: true, writable: false });
  let buf = Buffer.alloc(0);
  const out = [];
  return new Promise((resolve, reject) => {
    const t = setTimeout(() => { sock.destroy(); reject(new Error(`only ${out.length} of ${count} frames`)); }, timeoutMs);
    sock.on('data', (c) => {
      buf = Buffer.concat([buf, c]);
      while (buf.length >= 2 && buf.length >= 2 + buf.readUInt16LE(0)) {
        const n = buf.readUInt16LE(0);
        out.push(buf.subarray(2, 2 + n));
        buf = buf.subarray(2 + n);
      }
      if (out.length >= count) { clearTimeout(t); sock.destroy(); resolve({ frames: out, rest: buf.length }); }
    });
    sock.on('error', () => {});
  });
}

test('vsource writes length-prefixed real JPEG frames, of a given size when asked', async () => {
  for (const size of [4096, undefined]) {
    const root = makeRoot();
    const fifo = path.join(root, 'tmp', 'vframe.fifo');
    spawnSync('mkfifo', ['-m', '0666', fifo]);
    const count = 10;
    const reading = readFrames(fifo, count);
    const res = await runVsource(root, { rate: 100, count, size });
    assert.equal(res.code, 0, res.stderr);
    const { frames, rest } = await reading;
    assert.equal(frames.length, count);
    assert.equal(rest, 0);
    // Consecutive frames are different pictures.
    assert.ok(!frames[0].equals(frames[1]));
    for (const jpg of frames) {
      if (size) assert.equal(jpg.length, size);
      assert.deepEqual([...jpg.subarray(0, 2)], [0xff, 0xd8]);
      assert.deepEqual([...jpg.subarray(-2)], [0xff, 0xd9]);
      // A real image: the JPEG decoder reads it.
      const d = spawnSync('djpeg', [], { input: jpg });
      assert.equal(d.status, 0, d.stderr.toString());
      assert.match(d.stdout.subarray(0, 12).toString('latin1'), /^P6\s+64 48/);
    }
  }
});

test('vsource gives up on a reader that does not read, and on a pipe without reader', async () => {
  const root = makeRoot();
  const fifo = path.join(root, 'tmp', 'vframe.fifo');
  spawnSync('mkfifo', ['-m', '0666', fifo]);
  let res = await runVsource(root, { rate: 100, count: 2, wait: 0.3 });
  assert.equal(res.code, 1);
  assert.match(res.stderr, /no reader on .* within 0.3 s/);
  // Opened for reading, never read: the pipe fills after a few 40000-byte frames.
  const fd = fs.openSync(fifo, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  try {
    res = await runVsource(root, { rate: 100, count: 10, size: 40000, wait: 0.5 });
  } finally {
    fs.closeSync(fd);
  }
  assert.equal(res.code, 1);
  assert.match(res.stderr, /the pipe stayed full for 0.5 s: its reader does not read/);
});

test('test certificates: the server certificate chains to the test CA, the bad cases fail as named', () => {
  const c = certs();
  // Result: '' when the certificate passes, otherwise openssl's complaint.
  const verify = (name, ...extra) => {
    const r = spawnSync('openssl', ['verify', '-CAfile', c.ca, ...extra, c[name].cert]);
    return r.status === 0 ? '' : `${r.stdout}${r.stderr}` || 'failed';
  };
  assert.equal(verify('server', '-verify_hostname', 'localhost'), '');
  assert.equal(verify('server', '-verify_ip', '127.0.0.1'), '');
  assert.match(verify('other-ca-server'), /unable to get local issuer certificate/);
  assert.equal(verify('wrong-host'), '');
  assert.match(verify('wrong-host', '-verify_ip', '127.0.0.1'), /IP address mismatch/);
  assert.match(verify('wrong-host', '-verify_hostname', 'localhost'), /hostname mismatch/);
  assert.match(verify('expired', '-verify_ip', '127.0.0.1'), /certificate has expired/);
  for (const name of ['server', 'other-ca-server', 'wrong-host', 'expired']) {
    assert.equal(fs.statSync(c[name].key).mode & 0o077, 0, `${name}.key is private`);
  }
});
