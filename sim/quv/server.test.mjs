// The emulator over real sockets: one port for HTTPS and plain HTTP, the service's protocol as
// the gateway speaks it, and the scripted answers.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import { randomBytes } from 'node:crypto';
import { spawnSync } from 'node:child_process';
import qc from './crypto.js';
import { makeRoot, startEmulator, certs, readSecret, tanFingerprint, aesCbc } from '../../tests/e2e/lib/world.mjs';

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

// Bodies written out as the gateway formats them, with the crypto done by the openssl tool.
test('pictures: the list names the missing ones; each upload is decrypted and judged', async () => {
  await login();
  // A fixed secret and picture, so that the wrong cases below are wrong every time, not by chance.
  const app = Buffer.alloc(32, 0x5a);
  fs.writeFileSync(`${root}/etc/applts.secret`, app);
  const zeroIv = Buffer.alloc(16);
  const jpeg = Buffer.concat([Buffer.from([0xff, 0xd8]), Buffer.alloc(1004, 'picture'), Buffer.from([0xff, 0xd9])]);
  const ids = ['1428412345', '1428412399', '1428412400'].map((n) => `${UDID}-${n}`);
  // The gateway's store: the picture for the first id, an empty file for the second, and for the
  // third another picture than the one that will arrive.
  fs.mkdirSync(`${root}/data/pic_storage`, { recursive: true });
  fs.writeFileSync(`${root}/data/pic_storage/1428412345-Front.jpg`, jpeg);
  fs.writeFileSync(`${root}/data/pic_storage/01428412399-Back.jpg`, Buffer.alloc(0));
  fs.writeFileSync(`${root}/data/pic_storage/1428412400-Side.jpg`, Buffer.from('another picture'));
  const list = `{"udid":"${UDID}","pictures":[${ids.map((id, i) =>
    `{"id":"${id}","name":"Front ${i}.jpg","number":"**333","time":"2015-04-07 13:1${i}:00"}`).join(',')}]}`;
  let r = await send(url('/pushImageList'), list, auth());
  assert.deepEqual(r.json, { statuscode: 0, missingImageData: ids });

  const data = (id, cipher) => `{"udid":"${UDID}","id":"${id}","content":"${cipher.toString('base64')}"}`;
  const zeroPadded = Buffer.concat([jpeg, Buffer.alloc(16)]);
  const cases = [
    // id, cipher text, result code, then ok, jpeg and matches (the stored file) as recorded
    [ids[0], aesCbc(jpeg, app, zeroIv), 0, true, true, true],
    [ids[1], aesCbc(jpeg, Buffer.alloc(32, 7), zeroIv), -13, false, false, false],   // another key
    [ids[1], aesCbc(zeroPadded, app, zeroIv, { pad: false }), -13, false, false, false], // zeros, not PKCS #7
    [ids[1], aesCbc(jpeg, app, zeroIv).subarray(0, jpeg.length), -13, false, false, false], // padding block cut off
    [ids[2], aesCbc(jpeg, app, Buffer.alloc(16, 1)), 0, true, false, false],         // IV not zero: first block garbled
    [ids[1], aesCbc(Buffer.alloc(0), app, zeroIv), 0, true, false, true],            // an empty file: one block of 16
    [ids[2], aesCbc(jpeg, app, zeroIv), 0, true, true, false],                       // decrypts, but not the stored picture
  ];
  for (const [id, cipher, code] of cases) {
    r = await send(url('/pushImageData'), data(id, cipher), auth());
    assert.equal(r.json.statuscode, code, `${id}: ${cipher.length} bytes: ${(await emu.state()).pictures.at(-1).reason}`);
  }
  let s = await emu.state();
  assert.deepEqual(s.pictures.slice(-cases.length).map((p) => [p.id, p.ok, p.jpeg, p.matches]),
    cases.map(([id, , , ok, jpg, matches]) => [id, ok, jpg, matches]));
  assert.equal(s.pictures.at(-cases.length).file, '1428412345-Front.jpg');
  assert.equal(s.pictures.at(-cases.length).size, jpeg.length);
  assert.ok(s.requests.slice(-cases.length - 1).every((q) => q.form === true), 'bodies in the described form');

  r = await send(url('/pushImageList'), list, auth());
  assert.deepEqual(r.json.missingImageData, []);
  r = await send(url('/confirmDeleteImage'), `{"udid":"${UDID}", "token":"tok" }`, auth());
  assert.equal(r.json.imageId, ids[0]);
  // A list whose entries are not the gateway's is refused.
  for (const bad of [
    `{"udid":"${UDID}","pictures":[{"Id":"${ids[0]}","name":"a","number":"**333","time":"2015-04-07 13:12:00"}]}`,
    `{"udid":"${UDID}","pictures":[{"id":"other-1","name":"a","number":"**333","time":"2015-04-07 13:12:00"}]}`,
    `{"udid":"${UDID}","pictures":[{"id":"${ids[0]}","name":"a","number":"**333","time":"2015-04-07 13:12:07"}]}`,
  ]) {
    assert.equal((await send(url('/pushImageList'), bad, auth())).json.statuscode, -21, bad);
  }
  s = await emu.state();
  assert.deepEqual(s.deleted, [ids[0]]);
});

test('request bodies are judged against the form the gateway writes', async () => {
  await login();
  const tan = randomBytes(32).toString('base64');
  const cases = [
    // path, body, in the form
    ['/login', `{"udid":"${UDID}","newDoorTan":"${tan}","newLightTan":"${tan}"}`, true],
    ['/login', `{"udid":"${UDID}","newdoortan":"${tan}","newlighttan":"${tan}"}`, false], // the keys' case
    ['/getProvisioningData', `{"udid":"${UDID}"}`, true],
    ['/getProvisioningData', `{"udid": "${UDID}"}`, false],
    ['/confirmOpenDoor', `{"udid":"${UDID}", "token":"t\\"k", "newdoortan":"${tan}" }`, true],
    ['/confirmOpenDoor', JSON.stringify({ udid: UDID, token: 'tk', newdoortan: tan }), false],
    ['/confirmSwitchLight', `{"udid":"${UDID}", "token":"", "newlighttan":"${tan}" }`, true],
    ['/confirmImagePosition', `{"udid":"${UDID}", "token":"tk" }`, true],
    ['/confirmImagePosition', `{"udid":"${UDID}","token":"tk"}`, false],
    ['/pushDoorList', `{"udid":"${UDID}", "doors":[]}`, true],
    ['/pushDoorList', `{"udid":"${UDID}", "doors":[{"id":1,"name":"Haust\u00fcr","number":"**305","hasAudio":true,"hasVideo":true},` +
      `{"id":2,"name":"Garage","number":"**306","hasAudio":true,"hasVideo":false}]}`, true],
    ['/pushDoorList', `{"udid":"${UDID}", "doors":[{"id":1,"name":"G","number":"**306","hasVideo":false,"hasAudio":true}]}`, false],
    ['/pushImageList', `{"udid":"${UDID}","pictures":[]}`, true],
    ['/pushImageList', `{"udid":"${UDID}", "pictures":[]}`, false],
    ['/pushImageData', `{"udid":"${UDID}","id":"${UDID}-1","content":"AAAAAAAAAAAAAAAAAAAAAA=="}`, true],
    ['/pushImageData', `{"udid":"${UDID}","id":"${UDID}-1","content":"AAAA\\nAAAA"}`, false], // Base64 with a line break
  ];
  for (const [p, body] of cases) await send(url(p), body, auth());
  const s = await emu.state();
  assert.deepEqual(s.requests.slice(-cases.length).map((q) => [q.path, q.json, q.form]),
    cases.map(([p, , form]) => [p, true, form]));
  // The content type is part of the request form too.
  await send(url('/getImageNonce'), `{"udid":"${UDID}"}`, { ...auth(), 'Content-Type': 'text/plain' });
  const last = (await emu.state()).requests.at(-1);
  assert.deepEqual([last.form, last.statuscode], [false, 0]);
  assert.match(last.note, /content type/);
});

// A frame upload byte for byte as the gateway sends it: multipart form, and the header line
// "quvSignatur:" with the signature right after the colon.
function postFrame(body, boundary, signature) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(emu.port, '127.0.0.1');
    const chunks = [];
    sock.on('data', (c) => chunks.push(c));
    sock.on('error', reject);
    sock.on('end', () => {
      const text = Buffer.concat(chunks).toString('utf8');
      const m = /^HTTP\/1\.1 (\d+)[^]*?\r\n\r\n([^]*)$/.exec(text);
      if (!m) { reject(new Error(`no HTTP answer: ${text}`)); return; }
      resolve({ status: Number(m[1]), json: JSON.parse(m[2]) });
    });
    sock.end(Buffer.concat([Buffer.from(
      'POST /quv/pushImage HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\nConnection: close\r\n' +
      `quvSignatur:${signature}\r\nContent-Length: ${body.length}\r\n` +
      `Content-Type: multipart/form-data; boundary=${boundary}\r\n\r\n`, 'latin1'), body]));
  });
}

test('frames: signed over the nonce one above the previous frame\'s, over plain HTTP', async () => {
  await login();
  const iv = qc.readFrameIv();
  const r = await send(url('/getImageNonce'), `{"udid":"${UDID}"}`, auth());
  const nonce = r.json.newimagenonce;
  assert.match(nonce, /^[0-9]{19}$/);
  // NONCE# and twelve bytes of 12, encrypted by openssl.
  const sign = (n, { key = sts, v = iv } = {}) =>
    aesCbc(Buffer.concat([Buffer.from(`${n}#`), Buffer.alloc(12, 12)]), key, v, { pad: false }).toString('base64');
  const jpg = Buffer.concat([Buffer.from([0xff, 0xd8]), randomBytes(200), Buffer.from([0xff, 0xd9])]);
  const frame = (signature, { udid = UDID, filename = 'camera.jpg' } = {}) => {
    const boundary = '------------------------d74496d66958873e';
    const body = Buffer.concat([
      Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="udid"\r\n\r\n${udid}\r\n`),
      Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="${filename}"\r\n` +
        'Content-Type: application/octet-stream\r\n\r\n'),
      jpg, Buffer.from(`\r\n--${boundary}--\r\n`)]);
    return postFrame(body, boundary, signature);
  };
  const n = [nonce];
  for (let i = 1; i <= 6; i++) n.push(qc.nonceNext(n[i - 1]));
  // A readable signature moves the service's counter on, as the gateway's counter has moved on
  // for that frame whatever became of it.
  const cases = [
    // signature, form, result code, nonce read
    [sign(n[1]), {}, 0, n[1]],
    [sign(n[1]), {}, -7, n[1]],                              // replayed
    [sign(n[2], { key: randomBytes(32) }), {}, -7, null],    // another key
    [sign(n[2], { v: Buffer.alloc(16) }), {}, -7, null],     // the zero IV
    ['', {}, -7, null],                                      // the bare header
    [sign(n[2]), {}, 0, n[2]],
    [sign(n[3]), { filename: 'frame.jpg' }, -7, n[3]],       // the file part misnamed
    [sign(n[4]), { udid: '9999999999' }, -7, n[4]],          // another gateway
    [sign(n[6]), {}, -7, n[6]],                              // one skipped
  ];
  for (const [sig, form, code] of cases) {
    const a = await frame(sig, form);
    assert.deepEqual([a.status, a.json.statuscode], [200, code], sig);
  }
  const s = await emu.state();
  assert.deepEqual(s.frames.map((f) => [f.ok, f.nonce, f.transport]),
    cases.map(([, , code, n]) => [code === 0, n, 'http']));
  assert.ok(s.frames.every((f) => f.jpeg && f.size === 204));
  // The form verdict: "udid", then "file" named "camera.jpg"; only the misnamed file part fails.
  assert.deepEqual(s.requests.filter((q) => q.path === '/pushImage').map((q) => q.form),
    cases.map(([, form]) => form.filename === undefined));
});

test('a frame sent by the curl tool (libcurl\'s own multipart form, with Expect: 100-continue) is judged right', async () => {
  await login();
  const r = await send(url('/getImageNonce'), `{"udid":"${UDID}"}`, auth());
  const next = qc.nonceNext(r.json.newimagenonce);
  const sig = aesCbc(Buffer.from(`${next}#`), sts, qc.readFrameIv()).toString('base64');
  // The largest frame the gateway takes.
  const file = `${root}/tmp/frame-40960.jpg`;
  fs.writeFileSync(file, Buffer.concat([Buffer.from([0xff, 0xd8]), randomBytes(40956), Buffer.from([0xff, 0xd9])]));
  const curl = (signature) => spawnSync('curl', ['-sS', '--max-time', '10', '-H', `quvSignatur:${signature}`,
    '-H', 'Expect: 100-continue', '-F', `udid=${UDID}`, '-F', `file=@${file};filename=camera.jpg`,
    `${emu.httpUrl}/pushImage`]);
  let c = curl(sig);
  assert.equal(c.status, 0, c.stderr.toString());
  assert.deepEqual(JSON.parse(c.stdout), { statuscode: 0 });
  c = curl(sig); // the same nonce again
  assert.deepEqual(JSON.parse(c.stdout), { statuscode: -7 });
  const s = await emu.state();
  assert.deepEqual(s.frames.slice(-2).map((f) => [f.ok, f.nonce, f.size, f.jpeg]),
    [[true, next, 40960, true], [false, next, 40960, true]]);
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
    { chunks: ['{"statuscode":0,', '"newimagenonce":"1234567890123456789"}'], gap_ms: 200 },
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
  assert.deepEqual([r.json, r.pieces], [{ statuscode: 0, newimagenonce: '1234567890123456789' }, 2]);
  assert.ok(r.times[1] - r.times[0] >= 150, JSON.stringify(r.times));
  r = await nonce();
  assert.ok(r.elapsed >= 300 && r.pieces >= 1);
  r = await nonce();
  assert.ok(r.pieces >= 2 && r.times[1] - r.times[0] >= 250, JSON.stringify(r.times));
  await assert.rejects(nonce());
  r = await nonce(); // the script is used up: the usual answer again
  assert.match(r.json.newimagenonce, /^[0-9]{19}$/);

  const s = await emu.state();
  const nonces = s.requests.filter((q) => q.path === '/getImageNonce').slice(-11);
  assert.deepEqual(nonces.map((q) => q.scripted), [...Array(10).fill(true), false]);
  assert.deepEqual(nonces.map((q) => q.outcome), [...Array(9).fill('sent'), 'dropped', 'sent']);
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

test('the SIP account the provisioning hands out is the one the harness set; malformed ones are refused', async () => {
  await emu.reset({ session: true });
  await login();
  const account = { sipName: 'gw-7', sipPassword: 'Fresh-pass.1', sipHost: '127.0.0.1', sipPort: '25099' };
  await emu.sip(account);
  const prov = await send(url('/getProvisioningData'), { udid: UDID }, auth());
  assert.deepEqual({ sipName: prov.json.sipName, sipPassword: prov.json.sipPassword, sipHost: prov.json.sipHost,
    sipPort: prov.json.sipPort }, account);
  // Only the keys given change.
  await emu.sip({ sipPassword: 'Newer-pass.2' });
  const next = await send(url('/getProvisioningData'), { udid: UDID }, auth());
  assert.equal(next.json.sipPassword, 'Newer-pass.2');
  assert.equal(next.json.sipPort, '25099');
  for (const bad of [{}, [], { sipHost: 'a\n[evil]' }, { sipPort: '0' }, { sipPort: '65536' }, { sipPort: 5060 },
    { sipName: '' }, { sipName: 'x'.repeat(80) }, { other: 'x' }]) {
    await assert.rejects(emu.sip(bad), /400/, JSON.stringify(bad));
  }
  assert.equal((await send(url('/getProvisioningData'), { udid: UDID }, auth())).json.sipPassword, 'Newer-pass.2');
});

test('control interface refuses malformed scripts', async () => {
  for (const body of [{ path: '/nope', next: [] }, { path: '/login', next: [{ bogus: 1 }] }, { path: '/login' }]) {
    await assert.rejects(emu.script(body.path, body.next));
  }
  const state = await emu.state();
  assert.deepEqual(state.scripts, {});
});

test('the record tells an absent authorization header from an empty one', async () => {
  await emu.reset();
  await send(url('/getImageNonce'), { udid: UDID });
  await send(url('/getImageNonce'), { udid: UDID }, { authorization: '' });
  await send(url('/getImageNonce'), { udid: UDID }, { authorization: randomBytes(32).toString('base64') });
  const s = await emu.state();
  assert.deepEqual(s.requests.map((r) => [r.authHeader, r.auth]), [['absent', 'bad'], ['empty', 'bad'], ['present', 'bad']]);
});

// A request to the control interface with the headers given, nothing added but Host and the length.
function control(method, p, { headers = {}, body } = {}) {
  const data = body === undefined ? null : Buffer.from(body);
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port: emu.port, path: p, method, agent: false,
      headers: { Host: `127.0.0.1:${emu.port}`, ...(data ? { 'Content-Length': data.length } : {}), ...headers },
    }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', reject);
    req.end(data || undefined);
  });
}

test('the control interface answers only to its loopback name, and takes changes only as JSON from no other origin', async () => {
  await emu.reset({ session: true });
  await login();
  const json = { 'Content-Type': 'application/json' };
  const script = JSON.stringify({ path: '/getProvisioningData', next: [{ set: { sipHost: 'evil.example' } }] });
  const posts = [['/_sim/script', script], ['/_sim/reset', '{"session":true}'], ['/_sim/outage', '{"seconds":1}'],
    ['/_sim/sip', '{"sipHost":"evil.example"}']];
  const cases = [
    // [what, headers, status]
    ['a foreign Host', { ...json, Host: 'evil.example' }, 421],
    ['a foreign Host with the right port', { ...json, Host: `evil.example:${emu.port}` }, 421],
    ['another port', { ...json, Host: `127.0.0.1:${emu.port + 1}` }, 421],
    ['text/plain, as a cross-site form or fetch sends it', { 'Content-Type': 'text/plain' }, 415],
    ['a form encoding', { 'Content-Type': 'application/x-www-form-urlencoded' }, 415],
    ['no content type', {}, 415],
    ['a page of another origin', { ...json, Origin: 'http://evil.example' }, 403],
    ['the null origin of a sandboxed page', { ...json, Origin: 'null' }, 403],
    ['the other scheme of this very port', { ...json, Origin: `https://127.0.0.1:${emu.port}` }, 403],
    ['a browser saying cross-site', { ...json, 'Sec-Fetch-Site': 'cross-site' }, 403],
    ['a browser saying same-site (another port)', { ...json, 'Sec-Fetch-Site': 'same-site' }, 403],
  ];
  for (const [what, headers, status] of cases) {
    for (const [p, body] of posts) assert.equal(await control('POST', p, { headers, body }), status, `POST ${p} with ${what}`);
  }
  for (const host of ['evil.example', `evil.example:${emu.port}`, `localhost.evil.example:${emu.port}`]) {
    assert.equal(await control('GET', '/_sim/state', { headers: { Host: host } }), 421, `GET /_sim/state with Host ${host}`);
    assert.equal(await control('GET', '/quv/_sim/state', { headers: { Host: host } }), 421, `under a base path, Host ${host}`);
  }
  // Nothing of it took effect: no script waits, the session is there, the port still answers.
  let s = await emu.state();
  assert.deepEqual(s.scripts, {});
  assert.equal(s.loggedIn, true);
  const prov = await send(url('/getProvisioningData'), { udid: UDID }, auth());
  assert.equal(prov.json.sipHost, '127.0.0.1');

  // The harness's own way (JSON, loopback Host, no Origin) and the page's own origin pass.
  for (const headers of [json, { ...json, Host: `localhost:${emu.port}` }, { ...json, Origin: `http://127.0.0.1:${emu.port}`, 'Sec-Fetch-Site': 'same-origin' }]) {
    assert.equal(await control('POST', '/_sim/script', { headers, body: script }), 200, JSON.stringify(headers));
  }
  s = await emu.state();
  assert.deepEqual(s.scripts, { '/getProvisioningData': 1 }); // each replaced the one before
  await emu.reset();
});

test('TANs roll only on answers the gateway reads: not over 64 KiB, not one that starts with NUL', async () => {
  await emu.reset({ session: true });
  await login();
  const app = readSecret(root, 'applts.secret');
  let stored = doorTan;
  const open = async () => {
    const next = randomBytes(32);
    const r = await send(url('/confirmOpenDoor'), { udid: UDID, token: 'tok', newdoortan: next.toString('base64') }, auth());
    return { r, next };
  };
  // The pad that makes the answer exactly N bytes.
  const base = JSON.stringify({ statuscode: 0, doortanx: 'x'.repeat(44), padding: '' }).length;
  const cases = [
    // [what, script, the gateway takes the answer]
    ['an answer of 65537 bytes', { pad: 65537 - base }, false],
    ['an answer of 200 KiB', { pad: 200 * 1024 }, false],
    ['an answer that starts with NUL', { body: `\u0000{"statuscode":0,"doortanx":"${'A'.repeat(43)}="}` }, false],
    ['an answer of exactly 65536 bytes', { pad: 65536 - base }, true],
    ['a NUL after the proof', { set: { tail: 'a\u0000b' } }, true],
  ];
  for (const [what, answer, taken] of cases) {
    await emu.script('/confirmOpenDoor', [answer]);
    const o = await open();
    assert.equal(o.r.json?.doortanx ?? null, answer.body ? null : qc.tanProof(stored, app), what);
    if (answer.pad) assert.equal(Buffer.byteLength(o.r.text), base + answer.pad, what);
    if (taken) stored = o.next;
    // The next opening is proven from the TAN the gateway holds now.
    const check = await open();
    assert.equal(check.r.json.doortanx, qc.tanProof(stored, app), `the proof after ${what}`);
    stored = check.next;
  }
  const s = await emu.state();
  const discarded = s.requests.filter((r) => r.path === '/confirmOpenDoor' && r.discarded).map((r) => r.discarded);
  assert.equal(discarded.length, 3, JSON.stringify(discarded));
  assert.match(discarded[0], /65537 bytes, over 65536/);
  assert.match(discarded[2], /starts with a NUL/);
  assert.equal(s.tans.door, tanFingerprint(stored));
});
