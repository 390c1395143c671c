// The course after a login reaches the pictures: provisioning, door list, the image list built
// from the store (trimmed to its oldest 50 pictures), then every picture the emulator lacks,
// encrypted under the application secret. The emulator decrypts each one on its own and compares
// it with the stored file of its number; every body it gets is in the gateway's form.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { startHost, writeConfig } from './lib/host.mjs';
import { SOURCE_DIR, makeRoot, startEmulator } from './lib/world.mjs';

const UDID = '0123456789';
const STORE = 'data/pic_storage';

async function gateway(t, { pictures, withoutAppSecret = false }) {
  const root = makeRoot();
  execFileSync(path.join(SOURCE_DIR, 'sim', 'devdb', 'make-demo-db'), [root]);
  // A name may be bytes (ISO 8859-15, not UTF-8).
  for (const [name, data] of pictures) fs.writeFileSync(Buffer.concat([Buffer.from(`${path.join(root, STORE)}/`), Buffer.from(name)]), data);
  if (withoutAppSecret) fs.rmSync(path.join(root, 'etc', 'applts.secret'));
  const emu = await startEmulator(root);
  t.after(() => emu.stop());
  writeConfig(root, 'dwlbroker.conf', `[cloud]\nenable=yes\nsrv_url=${emu.baseUrl}\nuid=${UDID}\nphase=4\nvaltm=60\n`);
  const host = await startHost(root, { modules: ['app_dwlbroker'] });
  t.after(() => host.stop());
  return { root, emu, host };
}

// A small JPEG-like picture: SOI, random bytes, EOI.
const jpeg = (n) => Buffer.concat([Buffer.from([0xff, 0xd8]), randomBytes(n), Buffer.from([0xff, 0xd9])]);

test('every picture the emulator lacks arrives and is the stored file; the newest beyond 50 is trimmed', async (t) => {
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
  const { root, emu, host } = await gateway(t, { pictures });

  const state = await emu.waitState((s) => s.counts.pictures >= 50, { timeoutMs: 60000, what: '50 pictures' });
  const kept = pictures.slice(0, 50).map(([name]) => `${UDID}-${Buffer.from(name).toString('latin1').split('-')[0]}`);
  assert.deepEqual(state.pictures.map((p) => p.id).sort(), [...kept].sort());
  const bad = state.pictures.filter((p) => !p.ok || !p.matches);
  assert.deepEqual(bad, [], 'every picture decrypts to its stored file');
  assert.equal(state.imageList.find((p) => p.id === kept[3]).name, 'Haustür €.jpg');
  assert.equal(state.imageList.find((p) => p.id === kept[4]).name, 'say "cheese" \\ now.jpg');

  assert.ok(!fs.existsSync(path.join(root, STORE, newest)), 'the newest beyond the oldest 50 is removed');
  assert.equal(fs.readdirSync(path.join(root, STORE)).length, 50);
  assert.equal(host.lines().filter((l) => l.includes('deleting file: ')).length, 1);
  assert.ok(host.hasLog(`deleting file: ${newest}`));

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
