// Live video: a gateway (pbxhost with the module) logged in to the QUV service emulator, the
// video source writing frames into the video pipe. Frames arrive signed with nonces one apart
// over plain HTTP; none is sent while video is off; the receiver keeps in step after bad input;
// a reload and an unload leave exactly the receiver's scheduler thread or nothing behind.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { makeRoot, runVsource, startEmulator, waitFor } from './lib/world.mjs';
import { REAL, startHost, writeConfig } from './lib/host.mjs';
import { schedulerThreads } from './lib/spine.mjs';

const E_TASK_NONCE_GET = 7;
const NONE = '0'.repeat(19);

async function gateway(t) {
  const root = makeRoot();
  const emu = await startEmulator(root);
  writeConfig(root, 'dwlbroker.conf',
    `[cloud]\nenable = yes\nsrv_url = ${emu.baseUrl}\nuid = 0123456789\nphase = 4\nvaltm = 60\n`);
  const host = await startHost(root, { modules: ['app_dwlbroker'] });
  t.after(async () => {
    try {
      await host.stop();
      assert.ok(!host.hasLog(/WARNING: ThreadSanitizer|ERROR: AddressSanitizer|runtime error:/), 'sanitizer report');
    } finally {
      await emu.stop();
    }
  });
  await emu.waitState((s) => s.requests.some((r) => r.path === '/pushImageList' || r.path === '/pushDoorList'),
    { timeoutMs: 15000, what: 'the course after the login' });
  const command = (byte) => {
    const fd = fs.openSync(path.join(root, 'tmp', 'cmd.fifo'), fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
    fs.writeSync(fd, Buffer.from([byte]));
    fs.closeSync(fd);
  };
  // Asks for a nonce through the command pipe; resolves to the nonce the gateway kept.
  const nonce = async () => {
    const before = (await emu.state()).nonces.length;
    command(E_TASK_NONCE_GET);
    const s = await emu.waitState((st) => st.nonces.length > before, { timeoutMs: 15000, what: 'a nonce handed out' });
    return s.nonces[s.nonces.length - 1];
  };
  const frames = async () => (await emu.state()).frames;
  return { root, emu, host, command, nonce, frames };
}

// Frame bytes on the pipe: 2-byte little-endian length, then the bytes.
function framed(bytes) {
  const head = Buffer.alloc(2);
  head.writeUInt16LE(bytes.length);
  return Buffer.concat([head, bytes]);
}
const jpeg = (size, fill = 0x20) => Buffer.concat([Buffer.from([0xff, 0xd8]), Buffer.alloc(size - 4, fill), Buffer.from([0xff, 0xd9])]);

function writePipe(root, data) {
  const fd = fs.openSync(path.join(root, 'tmp', 'vframe.fifo'), fs.constants.O_WRONLY | fs.constants.O_NOFOLLOW);
  try {
    fs.writeSync(fd, data);
  } finally {
    fs.closeSync(fd);
  }
}

// Every frame the emulator got is good, came over plain HTTP in the described form, and
// carries the nonce one above the frame before (the first one above the nonce handed out).
function assertSigned(frames, requests, handedOut) {
  assert.ok(frames.length > 0, 'frames arrived');
  let expected = BigInt(handedOut) + 1n;
  for (const f of frames) {
    assert.equal(f.ok, true, `frame ${JSON.stringify(f)}`);
    assert.equal(f.transport, 'http');
    assert.equal(f.nonce, expected.toString().padStart(19, '0'));
    expected += 1n;
  }
  const uploads = requests.filter((r) => r.path === '/pushImage');
  assert.ok(uploads.every((r) => r.form === true && r.auth === 'sts'), JSON.stringify(uploads.slice(0, 3)));
}

test('frames of the video source arrive signed, with nonces one apart, over plain HTTP', async (t) => {
  const g = await gateway(t);
  const handedOut = await g.nonce();
  assert.equal(handedOut.kept, true);

  const r = await runVsource(g.root, { rate: 10, count: 15 });
  assert.equal(r.code, 0, r.stderr);
  const s = await g.emu.waitState((st) => st.frames.length >= 15, { timeoutMs: 15000, what: '15 frames' });
  assertSigned(s.frames, s.requests, handedOut.nonce);
  assert.ok(s.frames.every((f) => f.jpeg), 'the JPEG images of the video source');
  assert.ok(!g.host.hasLog(/Wait for valid nonce|Cannot increase Nonce|No JPEG endmark/));
});

test('no frame is sent while the nonce is nineteen zeros, nor before any nonce', async (t) => {
  const g = await gateway(t);
  // Right after the login no nonce was ever handed out.
  let r = await runVsource(g.root, { rate: 50, count: 10 });
  assert.equal(r.code, 0, r.stderr);
  // The cloud hands out nineteen zeros: video stays off.
  await g.emu.script('/getImageNonce', [{ set: { newimagenonce: NONE } }]);
  const off = await g.nonce();
  assert.equal(off.nonce, NONE);
  r = await runVsource(g.root, { rate: 50, count: 10 });
  assert.equal(r.code, 0, r.stderr);
  // The receiver reads and drops every frame; give the worker time for anything queued.
  await new Promise((res) => setTimeout(res, 500));
  let s = await g.emu.state();
  assert.equal(s.frames.length, 0);
  assert.equal(s.requests.filter((q) => q.path === '/pushImage').length, 0);
  assert.ok(!g.host.hasLog('Wait for valid nonce'), 'dropped by the receiver, not at the preparation');

  // A real nonce switches video on: the receiver is still reading.
  const on = await g.nonce();
  r = await runVsource(g.root, { rate: 20, count: 5 });
  assert.equal(r.code, 0, r.stderr);
  s = await g.emu.waitState((st) => st.frames.length >= 5, { timeoutMs: 15000, what: '5 frames' });
  assertSigned(s.frames, s.requests, on.nonce);
});

test('after an overlong length, a frame without end marker and bytes that are not frames, the next frames are read', async (t) => {
  const g = await gateway(t);
  const handedOut = await g.nonce();
  const overlong = Buffer.alloc(2 + 40961, 0x55);
  overlong.writeUInt16LE(40961);
  const noEnd = framed(Buffer.concat([jpeg(1000).subarray(0, 998), Buffer.from([0xff, 0xd8])]));
  const text = Buffer.from('this is not a frame at all\n', 'latin1');
  // One writer after the other, as video sources come and go; each stream goes on with a good frame.
  const mark = g.host.mark();
  writePipe(g.root, Buffer.concat([overlong, framed(jpeg(3000))]));
  await g.emu.waitState((st) => st.frames.length >= 1, { timeoutMs: 15000, what: 'the frame after the overlong one' });
  assert.ok(g.host.hasLog('Frame too long', { from: mark }));
  writePipe(g.root, Buffer.concat([noEnd, framed(jpeg(2000)), text, framed(jpeg(1500)), framed(jpeg(40960))]));
  const s = await g.emu.waitState((st) => st.frames.length >= 4, { timeoutMs: 15000, what: '4 good frames' });
  assertSigned(s.frames, s.requests, handedOut.nonce);
  assert.deepEqual(s.frames.map((f) => f.size), [3000, 2000, 1500, 40960]);
});

test('reload restarts the frame receiver with one scheduler thread per timer; unload leaves none and removes the pipe', async (t) => {
  const g = await gateway(t);
  {
    const from = g.host.mark();
    const r = await g.host.rx('module reload app_dwlbroker.so', { timeoutMs: 10000 });
    assert.equal(r.code, 0);
    await g.host.waitLog('dwellobroker: reloaded module', { from });
    await g.host.waitLog(/SchedId: \d+, Start timer: 10 ms/, { from });
  }
  // Two of them are the module's (the real PBX's own modules have more).
  const withModule = await schedulerThreads(g.host);
  if (!REAL) assert.equal(withModule, 2);
  await g.emu.waitState((s) => s.requests.filter((r) => r.path === '/login' && r.statuscode === 0).length >= 2,
    { timeoutMs: 15000, what: 'the login after the reload' });
  // The course after that login (provisioning, door list, image list) is over before the video
  // starts, so that no frame waits behind it (a slow host would drop some).
  await g.emu.waitState((s) => {
    const second = s.requests.filter((r) => r.path === '/login' && r.statuscode === 0)[1];
    return s.requests.some((r) => r.path === '/pushImageList' && r.seq > second.seq);
  }, { timeoutMs: 15000, what: 'the image list after the reload' });
  const handedOut = await g.nonce();
  const r = await runVsource(g.root, { rate: 20, count: 5 });
  assert.equal(r.code, 0, r.stderr);
  const s = await g.emu.waitState((st) => st.frames.length >= 5, { timeoutMs: 15000, what: 'frames after the reload' });
  assertSigned(s.frames, s.requests, handedOut.nonce);

  const u = await g.host.rx('module unload app_dwlbroker.so', { timeoutMs: 10000 });
  assert.equal(u.code, 0);
  await waitFor(async () => (await schedulerThreads(g.host)) === withModule - 2, { what: 'no scheduler thread of the module left' });
  assert.ok(!fs.existsSync(path.join(g.root, 'tmp', 'vframe.fifo')));
  assert.ok(!g.host.hasLog(/left (a|\d+) scheduler|ERROR.*scheduler thread/i));
});

test('a nonce that cannot be advanced: every frame is dropped, and each of its warnings comes once a minute', async (t) => {
  const g = await gateway(t);
  await g.emu.script('/getImageNonce', [{ set: { newimagenonce: '12a' } }]);
  assert.equal((await g.nonce()).nonce, '12a');
  await g.host.rx('core set debug 3 app_dwlbroker');
  const from = g.host.mark();
  const r = await runVsource(g.root, { rate: 100, count: 150 });
  assert.equal(r.code, 0, r.stderr);
  // Every frame was read and went as far as its preparation.
  await g.host.waitLog('Frame size, len', { from, count: 150, timeoutMs: 15000 });
  await g.host.waitLog('Preparing task: E_TASK_VIDEO_FRAME_PUSH', { from, count: 150 });
  const count = (re) => g.host.lines().slice(from).filter((l) => re.test(l)).length;
  assert.equal(count(/Invalid image nonce$/), 1);
  assert.equal(count(/cannot set body of request for pushImage$/), 1);
  assert.equal((await g.frames()).length, 0);
});
