// The command surface from outside, as the gateway's dialplan and an installer reach it:
// "dialplan exec dwellobroker ..." and "pbxhost -rx 'dwlbroker ...'" against a gateway logged
// in to the emulator, with the demo device database (**305 with video, **306 without).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { makePictures } from './lib/gateway.mjs';
import { REAL, startHost, writeConfig } from './lib/host.mjs';
import { dbValue } from './lib/spine.mjs';
import { SOURCE_DIR, TIME_SCALE, certs, makeRoot, openSignalFifo, runVsource, startEmulator, waitFor } from './lib/world.mjs';

// The emulator's mark of a token: the first 16 hex digits of SHA-256 of its text.
const tokenMark = (token) => crypto.createHash('sha256').update(token, 'utf8').digest('hex').slice(0, 16);

async function gateway(t, { pictures = 0 } = {}) {
  const root = makeRoot();
  execFileSync(path.join(SOURCE_DIR, 'sim', 'devdb', 'make-demo-db'), [root]);
  if (pictures) makePictures(root, { count: pictures });
  const emu = await startEmulator(root);
  // "dwlbroker testca" probes the origin of the base address.
  writeConfig(root, 'dwlbroker.conf',
    `[cloud]\nenable = yes\nsrv_url = ${emu.baseUrl}/v1\nuid = 0123456789\nphase = 4\nvaltm = 60\n`);
  const signals = openSignalFifo(root);
  const host = await startHost(root, { modules: ['app_dwlbroker'] });
  t.after(async () => {
    const r = await host.stop();
    signals.close();
    await emu.stop();
    assert.equal(r.code, 0, `host exit ${JSON.stringify(r)}`);
    assert.ok(!host.hasLog(/WARNING: ThreadSanitizer|ERROR: AddressSanitizer|runtime error:/), 'sanitizer report');
  });
  // The course after the login ends with the image list; the scenarios count the queue, so
  // they start once it has ended (under qemu-arm the course takes seconds).
  await emu.waitState((s) => s.doorLists >= 1, { timeoutMs: 20000, what: 'the door list' });
  await emu.waitState((s) => s.requests.some((r) => r.path === '/pushImageList'),
    { timeoutMs: 20000, what: 'the image list' });
  await waitFor(async () => (await dbValue(host, 'mgmt', 'dwlbrk_state')) === '5', { what: 'state 5' });
  const exec = async (args) => {
    const r = await host.exec('dwellobroker', args);
    assert.ok(r.ok, `dwellobroker(${args}): ${r.stdout}${r.stderr}`);
    if (!REAL) assert.match(r.stdout, /dwellobroker returned 0/, `dialplan exec ${args}: ${r.stdout}`);
  };
  const cli = async (line) => (await host.rx(line)).stdout;
  const requests = async (p) => (await emu.state()).requests.filter((r) => r.path === p);
  return { root, emu, host, signals, exec, cli, requests };
}

test('the dialplan opens the door and switches the light with the application token', async (t) => {
  const g = await gateway(t);

  await g.exec('opendoor,app-token-0001,1');
  await g.signals.waitFor('DWELLO_DOOR_RELEASE', { timeoutMs: 15000 });
  let [door] = await g.requests('/confirmOpenDoor');
  assert.equal(door.token, tokenMark('app-token-0001'), 'the token of the dialplan reached the cloud');
  assert.equal(door.auth, 'sts');
  assert.equal(door.form, true);

  await g.exec('switchlight, app-token-0002,1');
  await g.signals.waitFor('DWELLO_LIGHT_SWITCH', { timeoutMs: 15000 });
  const [light] = await g.requests('/confirmSwitchLight');
  assert.equal(light.token, tokenMark('app-token-0002'), 'without the leading blank');

  const s = await g.emu.state();
  assert.equal(s.proofs.length, 2);
  assert.ok(s.proofs.every((p) => p.ok), 'the emulator checked both proofs');

  // While one opening is carried out and a second waits, a third is skipped.
  await g.emu.script('/confirmOpenDoor', [{ stall_ms: 1500 * TIME_SCALE }]);
  const mark = g.host.mark();
  await g.exec('opendoor,app-token-0003,1');
  await waitFor(async () => (await g.requests('/confirmOpenDoor')).length === 2, { what: 'the stalled request' });
  await g.exec('opendoor,app-token-0004,1');
  // One opening waits (the image list asked for after the door list may wait beside it on a
  // slow host).
  const queue = await g.cli('dwlbroker show taskq');
  assert.match(queue, /^(Task \d+\/\d+: \d+ - E_TASK_[A-Z_]+ - \d+\n)+$/);
  assert.equal((queue.match(/ - E_TASK_DOOR_OPEN - 1\n/g) || []).length, 1, queue);
  await g.exec('opendoor,app-token-0005,1');
  await g.host.waitLog('Skipping door open', { from: mark });
  await g.signals.waitFor('DWELLO_DOOR_RELEASE', { count: 3, timeoutMs: 15000 });
  const doors = await g.requests('/confirmOpenDoor');
  assert.deepEqual(doors.map((r) => r.token),
    ['app-token-0001', 'app-token-0003', 'app-token-0004'].map(tokenMark));
  assert.ok((await g.emu.state()).proofs.every((p) => p.ok));
  assert.equal(g.signals.signals.filter((e) => e.signal === 'DWELLO_DOOR_RELEASE').length, 3);
});

test('not logged in, the dialplan is refused; a door call classifies itself', async (t) => {
  const g = await gateway(t);

  await g.host.rx('database put mgmt dwlbrk_state 6');
  const mark = g.host.mark();
  await g.exec('opendoor,app-token-0001,1');
  await g.host.waitLog('_dwlBrokerDoorRelease - interface busy E_CL_CLOUD_STATE_PEND_LOGIN', { from: mark });
  assert.equal(await g.cli('dwlbroker show taskq'), 'No task in queue\n');
  assert.equal(await g.cli('dwlbroker show state'), 'E_CL_CLOUD_STATE_PEND_LOGIN\n');

  for (const [key, type] of [['5', '2'], ['6', '3'], ['7', '0']]) {
    await g.exec(`checkcalltype,${key},1`);
    assert.equal(await dbValue(g.host, 'dwellodev', 'calltype'), type, `door key ${key}`);
  }

  // A forced login brings the gateway back.
  await g.exec('relogin,x,1');
  await waitFor(async () => (await dbValue(g.host, 'mgmt', 'dwlbrk_state')) === '5', { what: 'logged in again' });
  await g.exec('opendoor,app-token-0002,1');
  await g.signals.waitFor('DWELLO_DOOR_RELEASE', { timeoutMs: 15000 });
});

test('deleteimage removes the picture that the cloud confirms; updateimagelist lists the rest', async (t) => {
  const g = await gateway(t, { pictures: 3 });
  const store = path.join(g.root, 'data', 'pic_storage');
  const listed = async () => (await g.requests('/pushImageList')).filter((r) => r.statuscode === 0);
  await waitFor(async () => (await listed()).length >= 1, { timeoutMs: 15000, what: 'the image list after the door list' });
  const before = fs.readdirSync(store).sort();
  assert.equal(before.length, 3);

  await g.exec('deleteimage,app-token-0001,1');
  const s = await g.emu.waitState((st) => st.deleted.length === 1, { timeoutMs: 15000, what: 'a confirmed deletion' });
  const [deleteRequest] = await g.requests('/confirmDeleteImage');
  assert.equal(deleteRequest.token, tokenMark('app-token-0001'));
  const number = s.deleted[0].split('-')[1];
  const gone = before.find((f) => f.startsWith(`${number}-`));
  assert.ok(gone, `the confirmed id ${s.deleted[0]} names a stored picture`);
  await waitFor(() => !fs.existsSync(path.join(store, gone)), { what: `${gone} deleted` });
  assert.deepEqual(fs.readdirSync(store).sort(), before.filter((f) => f !== gone));

  const lists = (await listed()).length;
  await g.exec('updateimagelist,x,1');
  await waitFor(async () => (await listed()).length > lists, { timeoutMs: 15000, what: 'a new image list' });
  const last = (await listed()).at(-1);
  assert.equal(last.body.pictures.length, 2, 'the deleted picture is no longer listed');
});

test('getnonce starts the live frames and endcall stops them', async (t) => {
  const g = await gateway(t);
  const nonces = async () => (await g.emu.state()).nonces;

  await g.exec('getnonce,x,1');
  await waitFor(async () => (await nonces()).length === 1, { what: 'a nonce handed out' });
  let r = await runVsource(g.root, { rate: 20, count: 5 });
  assert.equal(r.code, 0, r.stderr);
  let s = await g.emu.waitState((st) => st.frames.length >= 5, { timeoutMs: 15000, what: '5 frames' });
  assert.ok(s.frames.every((f) => f.ok), 'signed over the nonce handed out');

  const mark = g.host.mark();
  await g.exec('endcall,x,1');
  await g.host.waitLog('<==2 disable video', { from: mark });
  r = await runVsource(g.root, { rate: 50, count: 10 });
  assert.equal(r.code, 0, r.stderr);
  // The receiver reads and drops every frame; give the worker time for anything queued.
  await new Promise((res) => setTimeout(res, 500));
  s = await g.emu.state();
  assert.equal(s.frames.length, 5, 'no frame after the end of the call');

  // The next call's nonce switches video on again: the frames carry the new nonce.
  await g.exec('getnonce,x,1');
  await waitFor(async () => (await nonces()).length === 2, { what: 'a second nonce' });
  r = await runVsource(g.root, { rate: 20, count: 3 });
  assert.equal(r.code, 0, r.stderr);
  s = await g.emu.waitState((st) => st.frames.length >= 8, { timeoutMs: 15000, what: '3 more frames' });
  assert.equal(s.frames.length, 8);
  assert.ok(s.frames.every((f) => f.ok));
});

test("the installer's view and settings; the certificate probe; nothing is left after unload", async (t) => {
  const g = await gateway(t);

  assert.equal(await g.cli('dwlbroker show state'), 'E_CL_CLOUD_STATE_LOGIN\n');
  assert.equal(await g.cli('dwlbroker show doors'), 'Audio door: **306 \nVideo door: **305 \n');
  assert.equal(await g.cli('dwlbroker show dwlerr'), 'E_RESTCODE_SOK(0)\n');
  assert.equal(await g.cli('dwlbroker show quverr'), 'No error(0)\n');

  let mark = g.host.mark();
  assert.equal(await g.cli('dwlbroker testca'), '');
  await g.host.waitLog('Root Certificate test: CURLE_OK', { from: mark });

  // A foreign CA file (a certificate of another CA's chain): the probe fails on the
  // certificate and says so.
  fs.copyFileSync(certs()['other-ca-server'].cert, path.join(g.root, 'etc', 'ca', 'other.pem'));
  assert.equal(await g.cli('dwlbroker set ca /etc/ca/other.pem'), 'Set new CA: /etc/ca/other.pem\n');
  mark = g.host.mark();
  await g.cli('dwlbroker testca');
  await g.host.waitLog(/Root Certificate test fails: .*\(60\)/, { from: mark });
  assert.equal(await g.cli('dwlbroker show quverr'), '', 'the QUV error file holds the failure');
  assert.equal(await g.cli('dwlbroker set ca /etc/ca/cacert.pem'), 'Set new CA: /etc/ca/cacert.pem\n');

  assert.equal(await g.cli(`dwlbroker set ca /${'c'.repeat(127)}`), 'new CA is too long > 128\nUsage: dwlbroker set ca CA|logfilesize size\n');
  assert.equal(await g.cli('dwlbroker set logfilesize 64k'), '');
  assert.match(await g.cli('dwlbroker set logfilesize 3000M'), /too large/);

  // The door list on request, and the door still opens with the CA back in force.
  ({ doorLists: mark } = await g.emu.state());
  assert.equal(await g.cli('dwlbroker doorlist'), '');
  await g.host.waitLog('dwello configure is not true');
  await g.host.rx('database put mgmt dwellocfg true');
  await g.cli('dwlbroker DoorList');
  await g.emu.waitState((s) => s.doorLists > mark, { what: 'a door list on request' });
  await g.exec('opendoor,app-token-0001,1');
  await g.signals.waitFor('DWELLO_DOOR_RELEASE', { timeoutMs: 15000 });

  const r = await g.host.rx('module unload app_dwlbroker');
  assert.equal(r.code, 0);
  await g.host.waitLog('dwellobroker: unload module');
  assert.doesNotMatch(await g.cli('dwlbroker show state'), /E_CL_CLOUD_STATE/);
  assert.equal((await g.host.exec('dwellobroker', 'opendoor,t,1')).ok, false, 'the application is gone');
  assert.ok(!g.host.hasLog(/left (CLI command|application)/), 'the module removed its commands itself');
});
