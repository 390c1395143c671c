// A gateway (pbxhost with the module) logged in to the QUV service emulator: door and light
// requests written into the command pipe, their proofs checked against the stored TANs and
// the signals on the signal pipe; refused proofs; camera view commands reaching the host;
// a confirmed image deletion; a result code that asks for a new login.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { makeRoot, openSignalFifo, startEmulator, waitFor } from './lib/world.mjs';
import { startHost, writeConfig } from './lib/host.mjs';

const E_TASK_DOOR_OPEN = 2;
const E_TASK_LIGHT_SWITCH = 3;
const E_TASK_IMAGE_DELETE = 6;
const E_TASK_IMAGE_POS_CONFIRM = 9;

async function gateway(t) {
  const root = makeRoot();
  const emu = await startEmulator(root);
  writeConfig(root, 'dwlbroker.conf',
    `[cloud]\nenable = yes\nsrv_url = ${emu.baseUrl}\nuid = 0123456789\nphase = 4\nvaltm = 60\n`);
  const signals = openSignalFifo(root);
  const host = await startHost(root, { modules: ['app_dwlbroker'] });
  t.after(async () => {
    await host.stop();
    signals.close();
    await emu.stop();
  });
  const state = async () => {
    const r = await host.rx('database get mgmt dwlbrk_state');
    const m = /Value: (-?\d+)/.exec(r.stdout);
    return m ? Number(m[1]) : null;
  };
  await emu.waitState((s) => s.requests.some((r) => r.path === '/login' && r.statuscode === 0),
    { timeoutMs: 15000, what: 'a login' });
  await waitFor(async () => (await state()) === 5, { what: 'state 5' });
  const command = (byte) => {
    const fd = fs.openSync(path.join(root, 'tmp', 'cmd.fifo'), fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
    fs.writeSync(fd, Buffer.from([byte]));
    fs.closeSync(fd);
  };
  // Waits until the emulator has answered n requests to p; resolves to the state.
  const answered = (p, n = 1) => emu.waitState(
    (s) => s.requests.filter((r) => r.path === p && r.outcome !== 'pending').length >= n,
    { timeoutMs: 15000, what: `${n} answered ${p}` });
  return { root, emu, host, signals, state, command, answered };
}

test('door and light proofs checked end to end; replayed and wrong proofs refused', async (t) => {
  const g = await gateway(t);

  g.command(E_TASK_DOOR_OPEN);
  await g.signals.waitFor('DWELLO_DOOR_RELEASE', { timeoutMs: 15000 });
  g.command(E_TASK_LIGHT_SWITCH);
  await g.signals.waitFor('DWELLO_LIGHT_SWITCH', { timeoutMs: 15000 });
  g.command(E_TASK_DOOR_OPEN);
  await g.signals.waitFor('DWELLO_DOOR_RELEASE', { count: 2, timeoutMs: 15000 });
  let s = await g.emu.state();
  assert.equal(s.proofs.length, 3);
  assert.ok(s.proofs.every((p) => p.ok));

  // The first door proof once more: its TAN is no longer the stored one.
  const replay = s.proofs.find((p) => p.kind === 'door').proof;
  await g.emu.script('/confirmOpenDoor', [{ set: { doortanx: replay } }]);
  const mark = g.host.mark();
  g.command(E_TASK_DOOR_OPEN);
  await g.host.waitLog('different TAN', { from: mark, timeoutMs: 15000 });

  // A wrong proof.
  await g.emu.script('/confirmSwitchLight', [{ wrongproof: true }]);
  g.command(E_TASK_LIGHT_SWITCH);
  await g.host.waitLog('different TAN', { from: mark, count: 2, timeoutMs: 15000 });
  await g.answered('/confirmSwitchLight', 2);
  assert.equal(g.signals.signals.filter((e) => e.signal === 'DWELLO_DOOR_RELEASE').length, 2);
  assert.equal(g.signals.signals.filter((e) => e.signal === 'DWELLO_LIGHT_SWITCH').length, 1);
  assert.equal(await g.state(), 5, 'a refused proof still leaves the gateway logged in');

  // Both sides moved on to the TAN of the refused request: the next door open is good again.
  g.command(E_TASK_DOOR_OPEN);
  await g.signals.waitFor('DWELLO_DOOR_RELEASE', { count: 3, timeoutMs: 15000 });

  s = await g.emu.state();
  assert.ok(s.requests.every((r) => r.path === '/pushImage' || r.json === true), 'every body is valid JSON');
  assert.ok(s.requests.filter((r) => r.path === '/confirmOpenDoor').every((r) => r.auth === 'sts'));
});

test('camera view commands reach the host; a confirmed image is deleted', async (t) => {
  const g = await gateway(t);
  const store = path.join(g.root, 'data', 'pic_storage');
  fs.writeFileSync(path.join(store, '1428412345-Front.jpg'), 'jpeg');
  fs.writeFileSync(path.join(store, '1428412399-Back.jpg'), 'jpeg');

  await g.emu.script('/confirmImagePosition', [{ set: { imagepos: 1 } }]);
  const mark = g.host.mark();
  g.command(E_TASK_IMAGE_POS_CONFIRM);
  await g.host.waitLog('required image position 1', { from: mark, timeoutMs: 15000 });
  await g.host.waitLog('sibling: kt400x video pos set u', { from: mark });
  await g.host.waitLog('sibling: kt400x video pos set l', { from: mark });
  assert.equal(g.host.lines().slice(mark).filter((l) => l.includes('sibling: kt400x video pos set')).length, 2,
    'from the middle to the top left is one row up and one column left');

  await g.emu.script('/confirmDeleteImage', [{ set: { imageId: '0123456789-1428412345' } }]);
  g.command(E_TASK_IMAGE_DELETE);
  await waitFor(() => !fs.existsSync(path.join(store, '1428412345-Front.jpg')), { timeoutMs: 15000, what: 'deletion' });
  assert.ok(fs.existsSync(path.join(store, '1428412399-Back.jpg')));
});

test('no permission on a door request logs the gateway in again', async (t) => {
  const g = await gateway(t);
  const logins = (await g.emu.state()).requests.filter((r) => r.path === '/login').length;
  await g.emu.script('/confirmOpenDoor', [{ statuscode: -4 }]);
  const mark = g.host.mark();
  g.command(E_TASK_DOOR_OPEN);
  await g.host.waitLog('REST Error(-4): E_RESTCODE_ENOPERM', { from: mark, timeoutMs: 15000 });
  await g.emu.waitState((s) => s.requests.filter((r) => r.path === '/login' && r.statuscode === 0).length > logins,
    { timeoutMs: 15000, what: 'a new login' });
  await waitFor(async () => (await g.state()) === 5, { what: 'logged in again' });
  assert.equal(g.signals.signals.length, 0);

  // The stored TAN stayed valid through the error and the new login's TANs: the door opens.
  g.command(E_TASK_DOOR_OPEN);
  await g.signals.waitFor('DWELLO_DOOR_RELEASE', { timeoutMs: 15000 });
});
