// The course after a login reaches the pictures: provisioning, door list, the image list built
// from the store (trimmed to its newest 50 pictures), then every picture the emulator lacks,
// encrypted under the application secret. The emulator decrypts each one on its own and compares
// it with the stored file of its number; every body it gets is in the gateway's form.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { startHost, writeConfig } from './lib/host.mjs';
import { SOURCE_DIR, makeRoot, openSignalFifo, startEmulator } from './lib/world.mjs';

const UDID = '0123456789';
const STORE = 'data/pic_storage';

async function gateway(t, { pictures, withoutAppSecret = false, env = {}, prepare }) {
  const root = makeRoot();
  execFileSync(path.join(SOURCE_DIR, 'sim', 'devdb', 'make-demo-db'), [root]);
  // A name may be bytes (ISO 8859-15, not UTF-8).
  for (const [name, data] of pictures) fs.writeFileSync(Buffer.concat([Buffer.from(`${path.join(root, STORE)}/`), Buffer.from(name)]), data);
  if (withoutAppSecret) fs.rmSync(path.join(root, 'etc', 'applts.secret'));
  if (prepare) prepare(root);
  const emu = await startEmulator(root);
  t.after(() => emu.stop());
  writeConfig(root, 'dwlbroker.conf', `[cloud]\nenable=yes\nsrv_url=${emu.baseUrl}\nuid=${UDID}\nphase=4\nvaltm=60\n`);
  const host = await startHost(root, { modules: ['app_dwlbroker'], env });
  t.after(() => host.stop());
  return { root, emu, host };
}

// A small JPEG-like picture: SOI, random bytes, EOI.
const jpeg = (n) => Buffer.concat([Buffer.from([0xff, 0xd8]), randomBytes(n), Buffer.from([0xff, 0xd9])]);

test('every picture the emulator lacks arrives and is the stored file; the oldest beyond 50 is trimmed', async (t) => {
  const pictures = [];
  for (let i = 0; i < 50; i++) pictures.push([`${1428400000 + i * 60}-door ${i}.jpg`, jpeg(200 + i * 97)]);
  // Names of every kind among the 50 kept: ISO 8859-15, a quote and a backslash, over 39
  // characters, an empty file.
  pictures[3][0] = Buffer.from(`${1428400000 + 3 * 60}-Haust\xfcr \xa4.jpg`, 'latin1');
  pictures[4][0] = `${1428400000 + 4 * 60}-say "cheese" \\ now.jpg`;
  pictures[5][0] = `${1428400000 + 5 * 60}-${'n'.repeat(60)}.jpg`;
  pictures[6][1] = Buffer.alloc(0);
  const newest = `${1428500000}-newest.jpg`;
  pictures.push([newest, jpeg(100)]);
  const oldest = pictures[0][0];
  const { root, emu, host } = await gateway(t, { pictures });

  const state = await emu.waitState((s) => s.counts.pictures >= 50, { timeoutMs: 60000, what: '50 pictures' });
  const idOf = (name) => `${UDID}-${Buffer.from(name).toString('latin1').split('-')[0]}`;
  const kept = pictures.slice(1).map(([name]) => idOf(name));
  assert.deepEqual(state.pictures.map((p) => p.id).sort(), [...kept].sort());
  const bad = state.pictures.filter((p) => !p.ok || !p.matches);
  assert.deepEqual(bad, [], 'every picture decrypts to its stored file');
  assert.equal(state.imageList.find((p) => p.id === idOf(pictures[3][0])).name, 'Haustür €.jpg');
  assert.equal(state.imageList.find((p) => p.id === idOf(pictures[4][0])).name, 'say "cheese" \\ now.jpg');

  assert.ok(!fs.existsSync(path.join(root, STORE, oldest)), 'the oldest beyond the newest 50 is removed');
  assert.ok(fs.existsSync(path.join(root, STORE, newest)), 'a new visitor\'s picture is kept');
  assert.equal(fs.readdirSync(path.join(root, STORE)).length, 50);
  assert.equal(host.lines().filter((l) => l.includes('deleting file: ')).length, 1);
  assert.ok(host.hasLog(`deleting file: ${oldest}`));

  const paths = state.requests.map((r) => r.path);
  assert.deepEqual(paths.slice(0, 4), ['/login', '/getProvisioningData', '/pushDoorList', '/pushImageList']);
  const bodies = state.requests.filter((r) => ['/pushImageList', '/pushImageData'].includes(r.path));
  assert.equal(bodies.length, 51);
  assert.deepEqual(bodies.filter((r) => r.form !== true || r.statuscode !== 0), [], 'bodies in the gateway form, all taken');
});

test('without the application secret no picture is sent; an empty store lists no picture', async (t) => {
  const { emu, host } = await gateway(t, { pictures: [['1428412345-Front.jpg', jpeg(100)]], withoutAppSecret: true });
  await host.waitLog('cannot set body of request for pushImageData', { timeoutMs: 30000 });
  let state = await emu.state();
  assert.equal(state.counts.pictures, 0);
  assert.ok(state.requests.every((r) => r.path !== '/pushImageData'));
  assert.ok(state.requests.filter((r) => r.path === '/pushImageList').every((r) => r.form === true));

  const empty = await gateway(t, { pictures: [] });
  state = await empty.emu.waitState((s) => s.requests.some((r) => r.path === '/pushImageList'),
    { timeoutMs: 30000, what: 'an image list' });
  const list = state.requests.find((r) => r.path === '/pushImageList');
  assert.equal(list.form, true);
  assert.deepEqual(list.body, { udid: UDID, pictures: [] });
  await empty.host.waitLog('xxx No image in list');
});

// The time of a picture number as the gateway shows it (the host runs in UTC here).
const shownTime = (n) => `${new Date(n * 1000).toISOString().slice(0, 16).replace('T', ' ')}:00`;

test('of more than 60 pictures the newest 50 stay whatever the directory order; times beyond 2^31 are right', async (t) => {
  // 66 pictures: 60 dated ones, numbers beyond what a signed 32-bit time holds (the gateway's
  // time_t), a name with no leading digit (number 0: the oldest of all) and one without a dash
  // (sorted by its leading number, listed with the current time). Made in shuffled order.
  const dated = [];
  for (let i = 0; i < 60; i++) dated.push(`${1428400000 + i * 60}-door ${i}.jpg`);
  const beyond = [2147483647, 2147483648, 3000000000, 4294967295];
  const names = [...dated, ...beyond.map((n) => `${n}-far.jpg`), 'front door.jpg', '1500000000.jpg'];
  const kept = new Set([...dated.slice(15), ...beyond.map((n) => `${n}-far.jpg`), '1500000000.jpg']);
  const order = names.map((n) => [n, Math.random()]).sort((a, b) => a[1] - b[1]).map(([n]) => n);
  const { root, emu, host } = await gateway(t, { pictures: order.map((n) => [n, jpeg(50)]), env: { TZ: 'UTC' } });

  const state = await emu.waitState((s) => s.requests.some((r) => r.path === '/pushImageList'),
    { timeoutMs: 30000, what: 'the image list' });
  assert.deepEqual(new Set(fs.readdirSync(path.join(root, STORE))), kept);
  assert.equal(host.lines().filter((l) => l.includes('deleting file: ')).length, names.length - kept.size);
  assert.ok(host.hasLog('deleting file: front door.jpg'));
  assert.ok(host.hasLog('Too many images in list: 60'));

  const listed = state.imageList;
  assert.equal(listed.length, 50);
  for (const n of beyond) {
    assert.equal(listed.find((p) => p.id === `${UDID}-${n}`)?.time, shownTime(n), `time of ${n}`);
  }
  const dashless = listed.find((p) => p.name === '1500000000.jpg');
  assert.ok(dashless && Number(dashless.id.split('-')[1]) > 1700000000, 'listed with the current time');
});

test('an application secret provisioned shorter than 32 bytes or through a link: doors open and pictures go', async (t) => {
  const provisions = [
    ['16 bytes', (secret) => fs.writeFileSync(secret, randomBytes(16), { mode: 0o600 })],
    ['a link to the provisioned file', (secret, root) => {
      const real = path.join(root, 'data', 'provisioned.secret');
      fs.writeFileSync(real, randomBytes(32), { mode: 0o600 });
      fs.rmSync(secret);
      fs.symlinkSync(real, secret);
    }],
  ];
  for (const [what, provision] of provisions) {
    await t.test(what, async (st) => {
      const { root, emu, host } = await gateway(st, {
        pictures: [['1428412345-Front.jpg', jpeg(300)]],
        prepare: (r) => provision(path.join(r, 'etc', 'applts.secret'), r),
      });
      const state = await emu.waitState((s) => s.counts.pictures >= 1, { timeoutMs: 30000, what: 'the picture' });
      assert.equal(state.pictures[0].ok && state.pictures[0].matches, true, JSON.stringify(state.pictures[0]));

      const signals = openSignalFifo(root);
      st.after(() => signals.close());
      const fd = fs.openSync(path.join(root, 'tmp', 'cmd.fifo'), fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
      fs.writeSync(fd, Buffer.from([2])); // E_TASK_DOOR_OPEN
      fs.closeSync(fd);
      await signals.waitFor('DWELLO_DOOR_RELEASE', { timeoutMs: 15000 });
      assert.ok((await emu.state()).proofs.every((p) => p.ok));
      assert.ok(!host.hasLog('could not be encrypted'));
    });
  }
});
