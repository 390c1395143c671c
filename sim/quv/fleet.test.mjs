// One service, three gateways over real sockets: each known by the secrets of its own root, each
// with its own session, TANs, nonce and record, and nothing one of them sends (or a stranger sends
// in its name) changes what the service answers another.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import { randomBytes } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import qc from './crypto.js';
import { makeRoot, startEmulator, certs, readSecret, tanFingerprint } from '../../tests/e2e/lib/world.mjs';

let roots;
let emu;
let iv;

before(async () => {
  roots = [makeRoot(), makeRoot(), makeRoot()];
  emu = await startEmulator(roots);
  iv = qc.readFrameIv();
});
after(async () => { await emu.stop(); });

function post(p, body, headers = {}) {
  const data = Buffer.isBuffer(body) ? body : Buffer.from(JSON.stringify(body));
  return new Promise((resolve, reject) => {
    const req = https.request(`${emu.baseUrl}${p}`, {
      method: 'POST', agent: false, ca: fs.readFileSync(certs().ca),
      headers: { 'Content-Type': 'application/json', 'Content-Length': data.length, ...headers },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve(JSON.parse(Buffer.concat(chunks).toString('utf8'))));
    });
    req.on('error', reject);
    req.end(data);
  });
}

// A gateway as the service meets it: the root's secrets, the udid, the TANs and nonce it holds.
function gateway(root, udid) {
  const g = {
    root, udid, sts: null, doorTan: null, nonce: null,
    lts: () => readSecret(root, 'lts.secret'),
    app: () => readSecret(root, 'applts.secret'),
    auth: () => ({ authorization: g.sts.toString('base64') }),
    async login({ as = udid, lts = g.lts() } = {}) {
      const door = randomBytes(32);
      const r = await post('/login', { udid: as, newDoorTan: door.toString('base64'), newLightTan: randomBytes(32).toString('base64') },
        { authorization: lts.toString('base64') });
      if (r.statuscode === 0) {
        g.sts = Buffer.from(r.sts, 'base64');
        g.doorTan = door;
      }
      return r.statuscode;
    },
    // One door opening; true when the proof is the one made from the TAN this gateway holds.
    async open() {
      const next = randomBytes(32);
      const r = await post('/confirmOpenDoor', { udid, token: 'tok', newdoortan: next.toString('base64') }, g.auth());
      const right = r.statuscode === 0 && r.doortanx === qc.tanProof(g.doorTan, g.app());
      if (r.statuscode === 0) g.doorTan = next;
      return right;
    },
    async getNonce() {
      const r = await post('/getImageNonce', { udid }, g.auth());
      g.nonce = r.newimagenonce;
    },
    // A frame over the next nonce, signed with KEY (this gateway's secret by default), naming AS.
    async frame({ key = g.sts, as = udid } = {}) {
      g.nonce = qc.nonceNext(g.nonce);
      const boundary = '----fleet0123456789';
      const body = Buffer.concat([
        Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="udid"\r\n\r\n${as}\r\n`),
        Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="camera.jpg"\r\n` +
          'Content-Type: application/octet-stream\r\n\r\n'),
        Buffer.from([0xff, 0xd8, 1, 2, 3, 0xff, 0xd9]), Buffer.from(`\r\n--${boundary}--\r\n`)]);
      const r = await post('/pushImage', body, {
        'Content-Type': `multipart/form-data; boundary=${boundary}`, quvSignatur: qc.signFrame(g.nonce, key, iv),
      });
      return r.statuscode;
    },
  };
  return g;
}

test('each gateway is known by its own secrets, and one gateway\'s traffic never changes another\'s verdicts', async () => {
  const [a, b, c] = [gateway(roots[0], '1000000001'), gateway(roots[1], '1000000002'), gateway(roots[2], '1000000003')];
  assert.equal(await a.login(), 0);
  assert.equal(await b.login(), 0);
  // Openings in turn, each proven from its own gateway's TAN and application secret.
  for (let i = 0; i < 3; i++) {
    assert.equal(await a.open(), true, `A opening ${i}`);
    assert.equal(await b.open(), true, `B opening ${i}`);
  }
  // B logs in again: A's secret and TAN stay as they were.
  const aTan = (await emu.state({ gateway: a.udid })).tans.door;
  assert.equal(await b.login(), 0);
  assert.equal((await emu.state({ gateway: a.udid })).tans.door, aTan);
  assert.equal(await a.open(), true, 'A after B logged in again');

  // What B (or anyone) sends in A's name, or A in B's, is refused and leaves both in step.
  const cases = [
    // [what, request, result code]
    ['A\'s secret naming B', () => post('/confirmOpenDoor', { udid: b.udid, token: 't', newdoortan: randomBytes(32).toString('base64') }, a.auth()), -3],
    ['B\'s long-term secret naming A at login', () => b.login({ as: a.udid }), -3],
    ['C\'s long-term secret naming A at login', () => c.login({ as: a.udid }), -3],
    ['a stranger\'s secret naming A', () => post('/confirmOpenDoor', { udid: a.udid, token: 't', newdoortan: randomBytes(32).toString('base64') }, { authorization: randomBytes(32).toString('base64') }), -4],
    ['a stranger\'s login naming A', () => a.login({ lts: randomBytes(32) }), -1],
    ['a root\'s application secret used as login secret', () => a.login({ lts: a.app() }), -1],
  ];
  for (const [what, request, code] of cases) {
    const r = await request();
    assert.equal(typeof r === 'number' ? r : r.statuscode, code, what);
  }
  assert.equal(await a.open(), true, 'A after the refused requests');
  assert.equal(await b.open(), true, 'B after the refused requests');

  // Frames: only A's own secret signs A's frames, and a frame signed by B in A's name leaves A's
  // counter where it was.
  await a.getNonce();
  await b.getNonce();
  assert.equal(await a.frame(), 0);
  const good = a.nonce;
  assert.equal(await a.frame({ key: b.sts }), -7);
  a.nonce = good;
  assert.equal(await a.frame(), 0, 'A\'s next frame, over the nonce after its last good one');
  assert.equal(await b.frame(), 0);

  // The summary and each gateway's own state.
  const sum = await emu.state();
  assert.equal(sum.fleet, true);
  assert.deepEqual(sum.gateways.map((g) => [g.index, g.root, g.udid, g.loggedIn]),
    [[0, roots[0], a.udid, true], [1, roots[1], b.udid, true], [2, roots[2], null, false]]);
  assert.deepEqual(sum.gateways.map((g) => [g.proofs.ok, g.proofs.wrong]), [[5, 0], [4, 0], [0, 0]]);
  assert.deepEqual(sum.gateways.map((g) => g.logins), [1, 2, 0]);
  const seen = sum.loginsPerSecond.reduce((n, s) => n + s.seen, 0);
  const taken = sum.loginsPerSecond.reduce((n, s) => n + s.taken, 0);
  assert.deepEqual([seen, taken], [7, 3]);
  // The stranger's requests are recorded apart, in no gateway's record.
  assert.deepEqual(sum.stray.requests.map((r) => [r.path, r.auth, r.statuscode]),
    [['/confirmOpenDoor', 'bad', -4], ['/login', 'bad', -1], ['/login', 'bad', -1]]);
  const sa = await emu.state({ gateway: a.udid });
  assert.equal(sa.udid, a.udid);
  assert.equal(sa.tans.door, tanFingerprint(a.doorTan));
  assert.deepEqual(sa.frames.map((f) => f.ok), [true, false, true]);
  assert.deepEqual((await emu.state({ gateway: '#1' })).frames.map((f) => f.ok), [true]);
  assert.equal((await emu.state({ gateway: '#2' })).udid, null);
  // Each refusal sits in the record of the gateway whose secret the request carried.
  const refused = async (gw) => (await emu.state({ gateway: gw })).requests.filter((r) => r.statuscode !== 0).map((r) => [r.path, r.auth]);
  assert.deepEqual(await refused(a.udid), [['/confirmOpenDoor', 'sts'], ['/pushImage', 'bad']]);
  assert.deepEqual(await refused(b.udid), [['/login', 'lts']]);
  assert.deepEqual(await refused('#2'), [['/login', 'lts']]);
  assert.match((await emu.state({ gateway: '#2' })).requests[0].note, /udid held by another gateway/);
  await assert.rejects(emu.state({ gateway: '9999999999' }), /404/);
});

test('an outage refuses connections for its length, and the sessions outlast it', async () => {
  const a = gateway(roots[2], '1000000009');
  assert.equal(await a.login(), 0);
  const asked = Date.now();
  await emu.outage(2);
  const connect = () => new Promise((resolve) => {
    const s = net.connect(emu.port, '127.0.0.1');
    s.once('connect', () => { s.destroy(); resolve('open'); });
    s.once('error', (e) => resolve(e.code));
  });
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(await connect(), 'ECONNREFUSED');
  let back;
  while ((back = await connect()) !== 'open' && Date.now() - asked < 10000) await new Promise((r) => setTimeout(r, 50));
  assert.equal(back, 'open');
  assert.ok(Date.now() - asked >= 2000, `back after ${Date.now() - asked} ms`);
  assert.equal(await a.open(), true, 'the session and TAN from before the outage');
});

test('a pipe planted at one root\'s secret holds no gateway: the others log in and open as before', { timeout: 20000 }, async () => {
  const planted = makeRoot();
  const own = makeRoot();
  fs.rmSync(`${planted}/etc/lts.secret`);
  execFileSync('mkfifo', [`${planted}/etc/lts.secret`]);
  fs.rmSync(`${planted}/etc/applts.secret`);
  execFileSync('mkfifo', [`${planted}/etc/applts.secret`]);
  const other = await startEmulator([planted, own]);
  const saved = emu;
  emu = other;
  try {
    const g = gateway(own, '1000000042');
    // A login naming a udid no gateway holds yet is tried against every root, the planted one first.
    assert.equal(await g.login(), 0);
    assert.equal(await g.open(), true);
    const p = gateway(planted, '1000000043');
    p.lts = () => randomBytes(32);
    assert.equal(await p.login(), -1);
  } finally {
    emu = saved;
    await other.stop();
  }
});
