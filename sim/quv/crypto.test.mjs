// The service's cryptography checked against the openssl command-line tool, a third
// implementation besides the gateway's (mbed TLS) and the service's (Node).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import qc from './crypto.js';
import { openssl, aesCbc } from '../../tests/e2e/lib/world.mjs';

const ZERO_IV = Buffer.alloc(16);

test('door proof equals Base64 of SHA-256 over the TAN, then the application secret', () => {
  for (let i = 0; i < 3; i++) {
    const tan = randomBytes(32);
    const secret = randomBytes(32);
    const expected = openssl(['dgst', '-sha256', '-binary'], Buffer.concat([tan, secret])).toString('base64');
    assert.equal(qc.tanProof(tan, secret), expected);
    assert.equal(expected.length, 44);
    // Order matters: the secret first is a different proof.
    assert.notEqual(qc.tanProof(secret, tan), expected);
  }
  // A missing stored TAN counts as 32 zero bytes, as on the gateway.
  const secret = randomBytes(32);
  const zero = openssl(['dgst', '-sha256', '-binary'], Buffer.concat([Buffer.alloc(32), secret])).toString('base64');
  assert.equal(qc.tanProof(null, secret), zero);
});

test('pictures encrypted by openssl decrypt byte for byte, padding removed', () => {
  const key = randomBytes(32);
  // Sizes around the block edge: a whole extra block of padding at 0, 16 and 1008 bytes.
  for (const size of [0, 1, 15, 16, 17, 1000, 1008, 40000]) {
    const picture = randomBytes(size);
    const cipher = aesCbc(picture, key, ZERO_IV);
    assert.equal(cipher.length, size + 16 - (size % 16));
    const r = qc.decryptPicture(cipher.toString('base64'), key);
    assert.equal(r.ok, true, `size ${size}: ${r.reason}`);
    assert.ok(r.data.equals(picture), `size ${size}`);
  }
});

test('pictures with bad padding, a wrong key or broken Base64 are refused', () => {
  const key = randomBytes(32);
  const picture = Buffer.concat([Buffer.from([0xff, 0xd8]), randomBytes(100), Buffer.from([0xff, 0xd9])]);
  const good = aesCbc(picture, key, ZERO_IV);
  const ok = qc.decryptPicture(good.toString('base64'), key);
  assert.equal(ok.ok, true);
  assert.equal(ok.jpeg, true);

  // Plain text whose last byte claims 5 bytes of padding but the bytes before differ.
  const badPad = Buffer.concat([randomBytes(27), Buffer.from([1, 2, 3, 4, 5])]);
  const badCipher = aesCbc(badPad, key, ZERO_IV, { pad: false });
  const cases = [
    ['bad padding', badCipher.toString('base64'), key, 'bad padding'],
    ['a wrong key', good.toString('base64'), randomBytes(32), null],
    ['not Base64', '%%%%', key, 'content is not Base64'],
    ['not whole blocks', good.subarray(0, 20).toString('base64'), key, 'cipher text of 20 bytes is not whole blocks'],
    ['empty', '', key, 'content is empty'],
  ];
  for (const [name, content, k, reason] of cases) {
    const r = qc.decryptPicture(content, k);
    // A wrong key almost always leaves bad padding; when it happens to look valid, the data differs.
    if (r.ok) assert.ok(name === 'a wrong key' && !r.data.equals(picture), name);
    else if (reason) assert.equal(r.reason, reason, name);
  }
});

test('frame signature made by openssl reads back to its nonce under the short-term secret', () => {
  const iv = qc.readFrameIv();
  assert.equal(iv.length, 16);
  const sts = randomBytes(32);
  const enc = (plain, { key = sts, v = iv, pad = false } = {}) => aesCbc(plain, key, v, { pad }).toString('base64');
  const nonce = '0000000000000000042';
  // The gateway signs NONCE#, padded to 32 bytes with twelve bytes of 12, written out by hand here.
  const signed = Buffer.concat([Buffer.from(`${nonce}#`, 'latin1'), Buffer.alloc(12, 12)]);
  const sig = enc(signed);
  assert.equal(sig.length, 44);
  assert.equal(enc(Buffer.from(`${nonce}#`), { pad: true }), sig, 'the padding rule is PKCS #7');
  assert.equal(qc.signFrame(nonce, sts, iv), sig);
  assert.deepEqual(qc.readFrameSignature(sig, sts, iv), { nonce, reason: '' });

  // A short nonce: NONCE# padded to 16 bytes, then zeros up to the 32 bytes that are encrypted.
  const short = Buffer.concat([Buffer.from('124#', 'latin1'), Buffer.alloc(12, 12), Buffer.alloc(16)]);
  assert.equal(qc.readFrameSignature(enc(short), sts, iv).nonce, '124');
  assert.equal(qc.signFrame('124', sts, iv), enc(short));

  // Each way of getting it wrong is refused.
  const wrong = [
    ['another key', enc(signed, { key: randomBytes(32) })],
    ['the zero IV', enc(signed, { v: Buffer.alloc(16) })],
    ['another IV', enc(signed, { v: randomBytes(16) })],
    ['no #', enc(Buffer.concat([Buffer.from(nonce), Buffer.alloc(13, 13)]))],
    ['zeros for padding', enc(Buffer.concat([Buffer.from(`${nonce}#`), Buffer.alloc(12)]))],
    ['padded twice (48 bytes)', enc(signed, { pad: true })],
    ['only the first block', enc(signed.subarray(0, 16))],
    ['a blank before #', enc(Buffer.concat([Buffer.from(`${nonce.slice(1)} #`), Buffer.alloc(12, 12)]))],
  ];
  for (const [name, s] of wrong) {
    assert.equal(qc.readFrameSignature(s, sts, iv).nonce, null, name);
  }
});

test('the frame initialisation vector is read from the module\'s shared file', () => {
  const iv = qc.readFrameIv();
  const text = spawnSync('cat', [qc.IV_FILE]).stdout.toString().trim();
  assert.equal(iv.toString('hex'), text.toLowerCase());
});

test('nonce counter: one above, same width, wraps to zeros', () => {
  assert.equal(qc.nonceNext('0000000000000000041'), '0000000000000000042');
  assert.equal(qc.nonceNext('0000000000000000099'), '0000000000000000100');
  assert.equal(qc.nonceNext('9999999999999999999'), '0000000000000000000');
  assert.equal(qc.nonceNext('1234567890123456789'), '1234567890123456790');
});
