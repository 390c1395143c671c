// The cloud restarted under a running gateway, mid-transfer: once while the answer to a door
// opening is half on the wire, once while a picture upload waits for its answer. (The cloud
// killed during a login is transport_hostile's.) The restarted cloud knows no session, like a
// service that lost them: the first request it gets is refused (-4), and that starts the new
// login.
//
// May be lost: the opening whose answer was cut (no release), the opening that meets the
// forgotten session (refused, no release), and the picture whose upload was in flight until the
// next image list. Not lost: every release answers a proof an emulator verified; the gateway is
// back in state 5; every picture of the store reaches the last cloud and matches its file; the
// store keeps all its pictures; the next openings are proven.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { faultGateway, releases } from './lib/faults.mjs';

const PICTURES = 3;

// Waits until the cloud in service holds every picture of the store, each matching its file.
async function allPictures(g) {
  const s = await g.emu.waitState((st) => st.held.length >= PICTURES, { timeoutMs: 30000, what: 'every picture held' });
  const good = s.pictures.filter((p) => p.ok && p.matches);
  assert.equal(new Set(good.map((p) => p.id)).size, PICTURES, JSON.stringify(s.pictures));
}

// A door opening after the restart: refused with -4 (no release), then the new login.
async function meetsForgottenSession(g) {
  const logins = g.host.mark();
  const before = releases(g);
  await g.exec('opendoor,app-token-after-restart,1');
  await g.emu.waitState((s) => s.requests.some((r) => r.path === '/confirmOpenDoor' && r.statuscode === -4),
    { timeoutMs: 20000, what: 'the opening refused by the restarted cloud' });
  await g.host.waitLog('--- login done (statecode 0)----', { from: logins, timeoutMs: 30000 });
  await g.stateIs(5);
  assert.equal(releases(g), before, 'no release for a refused opening');
}

test('cloud restarted while a door answer and a picture upload are in flight', async (t) => {
  const g = await faultGateway(t, { pictures: PICTURES });
  await allPictures(g);
  await g.openProven('app-token-0001');

  // The answer to a door opening stops halfway; the cloud dies there.
  await g.emu.script('/confirmOpenDoor', [{ stall_ms: 60000, midway: true }]);
  let from = g.host.mark();
  await g.exec('opendoor,app-token-0002,1');
  await g.emu.waitState((s) => s.requests.some((r) => r.path === '/confirmOpenDoor' && r.outcome === 'pending'),
    { what: 'the door answer half sent' });
  await g.restartCloud();
  await g.host.waitLog(/curl\[E_CL_CLOUD_STATE_LOGIN\] - fail on/, { from, timeoutMs: 20000 });
  await g.ledger.check('after the cut door answer');
  assert.equal(await g.cloudState(), 5, 'a cut answer leaves the gateway logged in');

  // The last picture upload of the new login's course waits for its answer; the cloud dies.
  await g.emu.script('/pushImageData', [{}, {}, { stall_ms: 60000 }]);
  await meetsForgottenSession(g);
  await g.emu.waitState((s) => s.requests.filter((r) => r.path === '/pushImageData').length >= PICTURES &&
    s.requests.some((r) => r.path === '/pushImageData' && r.outcome === 'pending'),
  { timeoutMs: 30000, what: 'the last picture upload in flight' });
  from = g.host.mark();
  await g.restartCloud();
  await g.host.waitLog(/curl\[E_CL_CLOUD_STATE_LOGIN\] - fail on/, { from, timeoutMs: 20000 });

  // Back: the new login's image list names every picture, and every one arrives again.
  await meetsForgottenSession(g);
  await allPictures(g);
  assert.equal(fs.readdirSync(path.join(g.root, 'data', 'pic_storage')).length, PICTURES, 'the store is whole');
  await g.openProven('app-token-0003');
  await g.openProven('app-token-0004');
  const proofs = await g.ledger.check('at the end');
  assert.equal(proofs.filter((p) => p.kind === 'door' && p.ok).length, 3);
  assert.ok(proofs.every((p) => p.ok), 'no proof was wrong');
});
