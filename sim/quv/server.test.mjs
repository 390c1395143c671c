// The emulator over real sockets: one port for HTTPS and plain HTTP, the service's protocol as
// the gateway speaks it, and the scripted answers.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { randomBytes } from 'node:crypto';
import qc from './crypto.js';
import { makeRoot, startEmulator, certs, readSecret, tanFingerprint } from '../../tests/e2e/lib/world.mjs';

let root;
let emu;

before(async () => {
  root = makeRoot();
  emu = await startEmulator(root);
});
after(async () => { await emu.stop(); });

// One request as the gateway sends it; resolves to the answer with the pieces as they arrived.
function send(url, body, headers = {}) {
  const u = new URL(url);
  const lib = u.protocol === 'https:' ? https : http;
  const data = Buffer.isBuffer(body) ? body : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
  return new Promise((resolve, reject) => {
    const start = Date.now();
    const req = lib.request(u, {
      method: 'POST', agent: false, ca: fs.readFileSync(certs().ca),
      headers: { 'Content-Type': 'application/json', 'Content-Length': data.length, ...headers },
    }, (res) => {
      const pieces = [];
      const times = [];
      res.on('data', (c) => { pieces.push(c); times.push(Date.now() - start); });
      res.on('end', () => {
        const text = Buffer.concat(pieces).toString('utf8');
        let json = null;
        try { json = JSON.parse(text); } catch { /* not JSON */ }
        resolve({ status: res.statusCode, text, json, pieces: pieces.length, times, elapsed: Date.now() - start });
      });
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(data);
  });
}

const url = (p) => `${emu.baseUrl}${p}`;
const UDID = '0123456789';
let sts = null;
let doorTan = null;
let lightTan = null;

async function login() {
  doorTan = randomBytes(32);
  lightTan = randomBytes(32);
  const r = await send(url('/login'), { udid: UDID, newDoorTan: doorTan.toString('base64'), newLightTan: lightTan.toString('base64') },
    { authorization: readSecret(root, 'lts.secret').toString('base64') });
  assert.equal(r.json.statuscode, 0);
  sts = Buffer.from(r.json.sts, 'base64');
  assert.equal(sts.length, 32);
  return r;
}
const auth = () => ({ authorization: sts.toString('base64') });

test('plain HTTP and HTTPS reach the same port', async () => {
  const state = await emu.state(); // plain HTTP
  assert.ok(Array.isArray(state.requests));
  const tls = await send(`https://127.0.0.1:${emu.port}/_sim/reset`, {}); // HTTPS, CA-verified
  assert.equal(tls.status, 200);
  const plain = await send(`http://127.0.0.1:${emu.port}/other/base/getImageNonce`, { udid: UDID });
  assert.equal(plain.json.statuscode, -4); // a REST path, reached under any base path, not logged in
  const s = await emu.state();
  assert.deepEqual(s.requests.map((r) => [r.path, r.transport]), [['/getImageNonce', 'http']]);
});

test('login with the long-term secret issues a short-term secret that every later request needs', async () => {
  await emu.reset({ session: true });
  const bad = await send(url('/login'), { udid: UDID, newDoorTan: randomBytes(32).toString('base64'), newLightTan: randomBytes(32).toString('base64') },
    { authorization: randomBytes(32).toString('base64') });
  assert.equal(bad.json.statuscode, -1);
  await login();
  const first = sts;
  const prov = await send(url('/getProvisioningData'), { udid: UDID }, auth());
  assert.equal(prov.json.statuscode, 0);
  for (const k of ['sipName', 'sipPassword', 'sipHost', 'sipPort']) assert.equal(typeof prov.json[k], 'string', k);
  await login();
  const stale = await send(url('/getProvisioningData'), { udid: UDID }, { authorization: first.toString('base64') });
  assert.equal(stale.json.statuscode, -4);
  const invalid = await send(url('/pushDoorList'), '{"udid":"0123456789", "doors":[', auth());
  assert.equal(invalid.json.statuscode, -21);
  // A login answer the gateway does not take (error code, or no "sts") leaves its secret valid.
  const kept = sts;
  await emu.script('/login', [{ statuscode: -1 }, { omit: ['sts'] }]);
  for (const code of [-1, 0]) {
    const r = await send(url('/login'), { udid: UDID, newDoorTan: doorTan.toString('base64'), newLightTan: lightTan.toString('base64') },
      { authorization: readSecret(root, 'lts.secret').toString('base64') });
    assert.equal(r.json.statuscode, code);
    assert.equal(r.json.sts, undefined);
    assert.equal((await send(url('/getProvisioningData'), { udid: UDID }, { authorization: kept.toString('base64') })).json.statuscode, 0);
  }
  const doors = [{ id: 1, name: 'Front', number: '**305', hasAudio: true, hasVideo: true }];
  assert.equal((await send(url('/pushDoorList'), { udid: UDID, doors }, auth())).json.statuscode, 0);

  const s = await emu.state();
  assert.deepEqual(s.requests.map((r) => [r.path, r.auth, r.statuscode]), [
    ['/login', 'bad', -1], ['/login', 'lts', 0], ['/getProvisioningData', 'sts', 0], ['/login', 'lts', 0],
    ['/getProvisioningData', 'bad', -4], ['/pushDoorList', 'sts', -21],
    ['/login', 'lts', -1], ['/getProvisioningData', 'sts', 0], ['/login', 'lts', 0], ['/getProvisioningData', 'sts', 0],
    ['/pushDoorList', 'sts', 0]]);
  assert.equal(s.requests[5].json, false);
  assert.equal(s.logins, 2);
  assert.deepEqual(s.doors, doors);
  // No TAN, secret or authorization value appears anywhere in the record.
  const text = JSON.stringify(s);
  for (const v of [doorTan, lightTan, sts, first, readSecret(root, 'lts.secret')]) {
    assert.ok(!text.includes(v.toString('base64')), 'a secret is visible in the state');
  }
  assert.equal(s.tans.door, tanFingerprint(doorTan));
});

test('door and light proofs roll with the TANs, and only when the gateway takes the answer', async () => {
  await login();
  const app = readSecret(root, 'applts.secret');
  const open = async (key, proofKey, p, stored) => {
    const next = randomBytes(32);
    const r = await send(url(p), { udid: UDID, token: 'tok', [key]: next.toString('base64') }, auth());
    return { r, next, right: qc.tanProof(stored, app) };
  };
  // T0 from the login proves the first door opening; T1 from that request proves the second.
  let o = await open('newdoortan', 'doortanx', '/confirmOpenDoor', doorTan);
  assert.equal(o.r.json.doortanx, o.right);
  const t1 = o.next;
  o = await open('newdoortan', 'doortanx', '/confirmOpenDoor', t1);
  assert.equal(o.r.json.doortanx, o.right);
  const t2 = o.next;

  // An error answer, or a dropped one, leaves the stored TAN where it was.
  await emu.script('/confirmOpenDoor', [{ statuscode: -22 }, { drop: true }]);
  o = await open('newdoortan', 'doortanx', '/confirmOpenDoor', t2);
  assert.deepEqual(o.r.json, { statuscode: -22 });
  await assert.rejects(open('newdoortan', 'doortanx', '/confirmOpenDoor', t2));
  o = await open('newdoortan', 'doortanx', '/confirmOpenDoor', t2);
  assert.equal(o.r.json.doortanx, o.right);
  const t3 = o.next;

  // A wrong proof is still taken by the gateway, so the TAN rolls on.
  await emu.script('/confirmOpenDoor', [{ wrongproof: true }]);
  o = await open('newdoortan', 'doortanx', '/confirmOpenDoor', t3);
  assert.notEqual(o.r.json.doortanx, o.right);
  o = await open('newdoortan', 'doortanx', '/confirmOpenDoor', o.next);
  assert.equal(o.r.json.doortanx, o.right);

  const l = await open('newlighttan', 'lighttanx', '/confirmSwitchLight', lightTan);
  assert.equal(l.r.json.lighttanx, l.right);

  const s = await emu.state();
  assert.deepEqual(s.proofs.slice(-6).map((p) => [p.kind, p.ok]),
    [['door', true], ['door', true], ['door', true], ['door', false], ['door', true], ['light', true]]);
  assert.equal(s.tans.door, tanFingerprint(o.next));
  assert.equal(s.tans.light, tanFingerprint(l.next));
  const masked = s.requests.filter((r) => r.path === '/confirmOpenDoor').map((r) => r.body.newdoortan);
  assert.ok(masked.every((v) => v === '***'));
});

test('pictures: the list names the missing ones, each upload is decrypted and judged', async () => {
  await login();
  const app = readSecret(root, 'applts.secret');
  const jpeg = Buffer.concat([Buffer.from([0xff, 0xd8]), randomBytes(997), Buffer.from([0xff, 0xd9])]);
  const pictures = ['1428412345', '1428412399'].map((n) => ({ id: `${UDID}-${n}`, name: `${n}.jpg`, number: '**333', time: '2015-04-07 13:12:00' }));
  let r = await send(url('/pushImageList'), { udid: UDID, pictures }, auth());
  assert.deepEqual(r.json.missingImageData, pictures.map((p) => p.id));
  r = await send(url('/pushImageData'), { udid: UDID, id: pictures[0].id, content: qc.encryptPicture(jpeg, app) }, auth());
  assert.equal(r.json.statuscode, 0);
  r = await send(url('/pushImageData'), { udid: UDID, id: pictures[1].id, content: qc.encryptPicture(jpeg, randomBytes(32)) }, auth());
  assert.equal(r.json.statuscode, -13);
  r = await send(url('/pushImageList'), { udid: UDID, pictures }, auth());
  assert.deepEqual(r.json.missingImageData, [pictures[1].id]);
  r = await send(url('/confirmDeleteImage'), { udid: UDID, token: 'tok' }, auth());
  assert.equal(r.json.imageId, pictures[0].id);
  const s = await emu.state();
  const got = s.pictures.slice(-2);
  assert.equal(got[0].ok, true);
  assert.equal(got[0].jpeg, true);
  assert.equal(got[0].size, jpeg.length);
  assert.equal(got[1].ok, false);
  assert.deepEqual(s.deleted, [pictures[0].id]);
});

test('frames: signed over the nonce one above the previous frame\'s, over plain HTTP', async () => {
  await login();
  const iv = qc.readFrameIv();
  const r = await send(url('/getImageNonce'), { udid: UDID }, auth());
  const nonce = r.json.newimagenonce;
  assert.match(nonce, /^[0-9]{19}$/);
  const frame = (n, { key = sts, udid = UDID, filename = 'camera.jpg' } = {}) => {
    const boundary = '----quvtest';
    const jpg = Buffer.concat([Buffer.from([0xff, 0xd8]), randomBytes(200), Buffer.from([0xff, 0xd9])]);
    const body = Buffer.concat([
      Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="udid"\r\n\r\n${udid}\r\n`),
      Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="${filename}"\r\nContent-Type: application/octet-stream\r\n\r\n`),
      jpg, Buffer.from(`\r\n--${boundary}--\r\n`)]);
    return send(`${emu.httpUrl}/pushImage`, body, {
      'Content-Type': `multipart/form-data; boundary=${boundary}`, quvSignatur: qc.signFrame(n, key, iv) });
  };
  const n1 = qc.nonceNext(nonce);
  const n2 = qc.nonceNext(n1);
  assert.equal((await frame(n1)).json.statuscode, 0);
  assert.equal((await frame(n1)).json.statuscode, -7);            // replayed
  assert.equal((await frame(n2, { key: randomBytes(32) })).json.statuscode, -7); // other key
  assert.equal((await frame(n2)).json.statuscode, 0);
  assert.equal((await frame(qc.nonceNext(qc.nonceNext(n2)))).json.statuscode, -7); // one skipped
  const s = await emu.state();
  assert.deepEqual(s.frames.map((f) => [f.ok, f.nonce, f.transport]), [
    [true, n1, 'http'], [false, n1, 'http'], [false, null, 'http'], [true, n2, 'http'],
    [false, qc.nonceNext(qc.nonceNext(n2)), 'http']]);
  assert.ok(s.frames.every((f) => f.jpeg && f.size === 204));
});

test('scripted answers: code, keys, exact body, size, chunks, stalls and drops', async () => {
  await login();
  const nonce = (extra) => send(url('/getImageNonce'), { udid: UDID }, auth()).then((r) => ({ ...r, ...extra }));
  await emu.script('/getImageNonce', [
    { statuscode: -14 },
    { omit: ['newimagenonce'] },
    { set: { newimagenonce: '12345678901234567890' } },
    { body: 'not json at all' },
    { pad: 5000 },
    { chunks: 4, gap_ms: 60 },
    { stall_ms: 300 },
    { stall_ms: 300, midway: true },
    { drop: true, midway: true },
  ]);
  let r = await nonce();
  assert.deepEqual(r.json, { statuscode: -14 });
  r = await nonce();
  assert.deepEqual(Object.keys(r.json), ['statuscode']);
  r = await nonce();
  assert.equal(r.json.newimagenonce, '12345678901234567890');
  r = await nonce();
  assert.equal(r.text, 'not json at all');
  r = await nonce();
  assert.ok(r.text.length > 4096 && r.json.statuscode === 0);
  r = await nonce();
  assert.ok(r.pieces >= 4, `${r.pieces} pieces`);
  assert.ok(r.times[r.times.length - 1] - r.times[0] >= 150);
  r = await nonce();
  assert.ok(r.elapsed >= 300 && r.pieces >= 1);
  r = await nonce();
  assert.ok(r.pieces >= 2 && r.times[1] - r.times[0] >= 250, JSON.stringify(r.times));
  await assert.rejects(nonce());
  r = await nonce(); // the script is used up: the usual answer again
  assert.match(r.json.newimagenonce, /^[0-9]{19}$/);

  const s = await emu.state();
  const nonces = s.requests.filter((q) => q.path === '/getImageNonce').slice(-10);
  assert.deepEqual(nonces.map((q) => q.scripted), [true, true, true, true, true, true, true, true, true, false]);
  assert.deepEqual(nonces.map((q) => q.outcome), ['sent', 'sent', 'sent', 'sent', 'sent', 'sent', 'sent', 'sent', 'dropped', 'sent']);
  // The overlong nonce was not kept by the gateway's rules, the final one was.
  assert.deepEqual(s.nonces.slice(-1)[0].kept, true);
  assert.ok(s.nonces.some((n) => n.nonce === '12345678901234567890' && !n.kept));
});

test('a client refusing the certificate shows as a TLS failure, not as a request', async () => {
  const other = await startEmulator(root, { cert: 'other-ca-server' });
  try {
    await assert.rejects(send(`https://127.0.0.1:${other.port}/quv/login`, {}), /self-signed|unable to get local issuer|certificate/);
    const s = await other.waitState((st) => st.counts.tlsFailures === 1, { what: 'the TLS failure' });
    assert.equal(typeof s.tlsFailures[0].reason, 'string');
    assert.equal(s.counts.requests, 0);
  } finally {
    await other.stop();
  }
});

test('control interface refuses malformed scripts', async () => {
  for (const body of [{ path: '/nope', next: [] }, { path: '/login', next: [{ bogus: 1 }] }, { path: '/login' }]) {
    await assert.rejects(emu.script(body.path, body.next));
  }
  const state = await emu.state();
  assert.deepEqual(state.scripts, {});
});
