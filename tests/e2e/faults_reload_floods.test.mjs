// The module taken away under load, and its pipes flooded. First a reload and then an unload
// with a load, each while a door answer is in flight, more openings wait in the queue and the
// video source writes frames. Then the command pipe filled from outside and the video pipe
// flooded with frames as fast as the source can write, while the operator asks for a login and
// the application opens the door. (A flood of the command pipe alone, during a login's
// follow-ups, is transport_hostile's; a reload with a stalled transfer, spine_lifecycle's.)
//
// May be lost: the opening in flight at the reload or unload, the openings and frames queued at
// the unload, the frames the receiver or the queue has no room for during the flood, and the
// flood's own bytes. Not lost: no crash and nothing left behind (the harness fails on the host's
// leftover errors), exactly one worker after each restart, no release without a verified proof
// (so none twice), the openings after the reload and during the flood proven, the module's own
// follow-ups of the login, and the frames after the flood, signed with nonces one apart.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { faultGateway, releases } from './lib/faults.mjs';
import { WORKER, threadsNamed } from './lib/spine.mjs';
import { flood, runVsource, waitFor } from './lib/world.mjs';

// Hands out a nonce through the dialplan; resolves to it.
async function nonce(g) {
  const before = (await g.emu.state()).nonces.length;
  await g.exec('getnonce,x,1');
  const s = await g.emu.waitState((st) => st.nonces.length > before, { timeoutMs: 20000, what: 'a nonce handed out' });
  return s.nonces.at(-1).nonce;
}

// Waits until no frame arrived for quietMs; the number of frames then.
async function framesSettled(g, quietMs = 1500) {
  let last = -1;
  let since = Date.now();
  await waitFor(async () => {
    const n = (await g.emu.state()).counts.frames;
    if (n !== last) {
      last = n;
      since = Date.now();
    }
    return Date.now() - since >= quietMs;
  }, { timeoutMs: 60000, intervalMs: 100, what: 'no more frames' });
  return last;
}

// Frames of a fresh nonce: every one of them good, with nonces one apart from it.
async function framesAfterNonce(g, count) {
  await framesSettled(g);
  const handedOut = await nonce(g);
  const first = (await g.emu.state()).counts.frames;
  const r = await runVsource(g.root, { rate: 20, count });
  assert.equal(r.code, 0, r.stderr);
  const s = await g.emu.waitState((st) => st.counts.frames >= first + count, { timeoutMs: 30000, what: `${count} frames` });
  const frames = s.frames.slice(s.frames.length - (s.counts.frames - first));
  let expected = BigInt(handedOut) + 1n;
  for (const f of frames) {
    assert.equal(f.ok, true, JSON.stringify(f));
    assert.equal(f.nonce, expected.toString().padStart(19, '0'));
    expected += 1n;
  }
  assert.equal(frames.length, count);
}

// A door answer in flight, two openings waiting, frames arriving: then take(g) runs.
async function underLoad(g, take) {
  await nonce(g);
  const video = runVsource(g.root, { rate: 25, count: 100 });
  await g.emu.waitState((s) => s.counts.frames >= 5, { timeoutMs: 20000, what: 'frames flowing' });
  await g.emu.script('/confirmOpenDoor', [{ stall_ms: 5000 }]);
  await g.exec('opendoor,app-token-in-flight,1');
  await g.emu.waitState((s) => s.requests.some((r) => r.path === '/confirmOpenDoor' && r.outcome === 'pending'),
    { what: 'the door answer in flight' });
  await g.exec('opendoor,app-token-waiting,1');
  g.command(2, 2);
  const from = g.host.mark();
  await take(g);
  await video;
  return from;
}

test('reload, then unload and load, under door openings and frames', async (t) => {
  const g = await faultGateway(t, { pictures: 0 });
  await g.openProven('app-token-first');

  let from = await underLoad(g, async () => {
    const r = await g.host.rx('module reload app_dwlbroker.so', { timeoutMs: 20000 });
    assert.equal(r.code, 0, r.stderr);
  });
  await g.host.waitLog('dwellobroker: reloaded module', { from });
  await g.host.waitLog('--- login done (statecode 0)----', { from, timeoutMs: 30000 });
  await g.stateIs(5);
  assert.equal(await threadsNamed(g.host, WORKER), 1);
  await g.openProven('app-token-after-reload');
  await g.ledger.check('after the reload');

  from = await underLoad(g, async () => {
    assert.equal((await g.host.rx('module unload app_dwlbroker.so', { timeoutMs: 20000 })).code, 0);
    assert.equal(await threadsNamed(g.host, WORKER), 0);
    await g.ledger.check('unloaded');
    assert.equal((await g.host.rx('module load app_dwlbroker.so', { timeoutMs: 20000 })).stdout, 'Loaded app_dwlbroker.so\n');
  });
  await g.host.waitLog('--- login done (statecode 0)----', { from, timeoutMs: 30000 });
  await g.stateIs(5);
  await waitFor(async () => (await threadsNamed(g.host, WORKER)) === 1, { what: 'one worker after the load' });
  await g.openProven('app-token-after-load');
  await framesAfterNonce(g, 10);
  const proofs = await g.ledger.check('at the end');
  assert.ok(proofs.every((p) => p.ok));
});

test('command and video pipes flooded: own follow-ups done, openings proven, frames after the flood', async (t) => {
  const g = await faultGateway(t, { pictures: 0 });
  await nonce(g);
  const flooded = flood(g.root, 'cmd.fifo', 0xee);
  assert.ok(flooded >= 4096, `flooded ${flooded}`);
  // As fast as the source writes, frames near the largest size the receiver takes.
  const video = runVsource(g.root, { rate: 1000, count: 2000, size: 30000, wait: 60 });
  await g.emu.waitState((s) => s.counts.frames >= 5, { timeoutMs: 20000, what: 'frames of the flood' });

  const from = g.host.mark();
  const before = await g.emu.state();
  await g.cli('dwlbroker relogin');
  await g.emu.waitState((s) => s.requests.filter((r) => r.path === '/getProvisioningData').length >
    before.requests.filter((r) => r.path === '/getProvisioningData').length &&
    s.requests.filter((r) => r.path === '/pushImageList').length >
    before.requests.filter((r) => r.path === '/pushImageList').length,
  { timeoutMs: 60000, what: 'the login and its follow-ups through the floods' });
  await g.host.waitLog('--- login done (statecode 0)----', { from });
  await g.stateIs(5);
  await g.openProven('app-token-flood-1');
  await g.openProven('app-token-flood-2');
  const r = await video;
  assert.equal(r.code, 0, r.stderr);
  t.diagnostic(`frames of the flood that reached the cloud: ${(await g.emu.state()).counts.framesOk} of 2000`);

  await framesAfterNonce(g, 10);
  await g.ledger.check('after the floods');
  assert.equal(releases(g), 2);
});
