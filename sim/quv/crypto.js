'use strict';
// The QUV service's side of the gateway's cryptography, built on Node's own crypto only:
// the door and light proofs, the decryption of pushed pictures and the check of the video
// frame signature. Nothing here is shared with the gateway module; it is the service's
// independent reading of the same wire formats.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

// The initialisation vector of the frame signature is agreed between gateway and service and
// lives in one file of the module's sources; the service reads that very file.
const IV_FILE = path.resolve(__dirname, '..', '..', 'app_dwlbroker', 'content', 'frame_signature_iv.txt');

function readFrameIv(file = IV_FILE) {
  const text = fs.readFileSync(file, 'utf8').replace(/\s+/g, '');
  if (!/^[0-9a-fA-F]{32}$/.test(text)) {
    throw new Error(`${file}: expected 32 hexadecimal characters, found ${JSON.stringify(text)}`);
  }
  return Buffer.from(text, 'hex');
}

// Base64 as the gateway writes it: standard alphabet, '=' padding, no line breaks.
function isStrictBase64(text) {
  return typeof text === 'string' && text.length % 4 === 0 && /^[A-Za-z0-9+/]*={0,2}$/.test(text);
}

// Decodes a Base64 text strictly; null when it is not valid Base64.
function decodeBase64(text) {
  if (!isStrictBase64(text)) return null;
  return Buffer.from(text, 'base64');
}

// A 32-byte value as the gateway reads it from a secret or TAN file: the first 32 bytes,
// zero-filled when the file is shorter.
function fit32(buf) {
  const out = Buffer.alloc(32);
  if (buf) buf.copy(out, 0, 0, Math.min(32, buf.length));
  return out;
}

// The proof that the smartphone application holds the application secret and authorised
// this operation: Base64 of SHA-256 over the TAN issued before, then the application secret.
function tanProof(tan, appSecret) {
  return crypto.createHash('sha256').update(fit32(tan)).update(fit32(appSecret)).digest('base64');
}

// Removes PKCS #7 padding; null when the padding is not well formed.
function stripPkcs7(buf) {
  if (buf.length === 0 || buf.length % 16 !== 0) return null;
  const p = buf[buf.length - 1];
  if (p < 1 || p > 16) return null;
  for (let i = buf.length - p; i < buf.length; i++) {
    if (buf[i] !== p) return null;
  }
  return buf.subarray(0, buf.length - p);
}

// AES-256-CBC decryption without the cipher's own padding handling, so that the padding can be
// judged separately. Returns the raw plain text, or null when the length is not whole blocks.
function aesCbcDecryptRaw(key, iv, data) {
  if (data.length === 0 || data.length % 16 !== 0) return null;
  const d = crypto.createDecipheriv('aes-256-cbc', fit32(key), iv);
  d.setAutoPadding(false);
  return Buffer.concat([d.update(data), d.final()]);
}

function isJpeg(buf) {
  return buf.length >= 4 && buf[0] === 0xff && buf[1] === 0xd8 &&
    buf[buf.length - 2] === 0xff && buf[buf.length - 1] === 0xd9;
}

// A pushed picture: the "content" text is Base64 of the picture encrypted with AES-256-CBC under
// the application secret with a zero initialisation vector and PKCS #7 padding.
// Result: { ok, reason, data (the picture, when ok), jpeg }.
function decryptPicture(contentB64, appSecret) {
  const cipher = decodeBase64(contentB64);
  if (cipher === null) return { ok: false, reason: 'content is not Base64' };
  if (cipher.length === 0) return { ok: false, reason: 'content is empty' };
  const plain = aesCbcDecryptRaw(appSecret, Buffer.alloc(16), cipher);
  if (plain === null) return { ok: false, reason: `cipher text of ${cipher.length} bytes is not whole blocks` };
  const data = stripPkcs7(plain);
  if (data === null) return { ok: false, reason: 'bad padding' };
  return { ok: true, reason: '', data, jpeg: isJpeg(data) };
}

// The signed text of a frame: the nonce, then '#', then p bytes of the value p up to the next
// multiple of 16 (a whole block of 16 when the text already fills whole blocks), in a buffer of
// zeros of which the first 32 bytes are encrypted. With the 19-digit nonce that is exactly
// NONCE# and twelve bytes of 12; a short nonce leaves zeros after its padding.
const SIGNED_LEN = 32;

function signedText(nonce) {
  const text = Buffer.from(`${nonce}#`, 'latin1');
  const p = 16 - (text.length % 16);
  const out = Buffer.alloc(Math.max(SIGNED_LEN, text.length + p));
  text.copy(out);
  out.fill(p, text.length, text.length + p);
  return out.subarray(0, SIGNED_LEN);
}

// The frame signature: Base64 of AES-256-CBC (key: the short-term secret, initialisation vector:
// the agreed one) over the signed text above, 32 bytes, so 44 Base64 characters. Result:
// { nonce, reason }, with nonce null when the signature is not such a text under this key.
function readFrameSignature(sigB64, sts, iv) {
  const cipher = decodeBase64(sigB64);
  if (cipher === null || cipher.length === 0) return { nonce: null, reason: 'signature is not Base64' };
  if (cipher.length !== SIGNED_LEN) return { nonce: null, reason: `signature of ${cipher.length} bytes, not ${SIGNED_LEN}` };
  const plain = aesCbcDecryptRaw(sts, iv, cipher);
  const m = /^([0-9]{1,19})#/.exec(plain.toString('latin1'));
  if (!m || !plain.equals(signedText(m[1]))) {
    return { nonce: null, reason: 'signature is not NONCE# and its padding under the short-term secret' };
  }
  return { nonce: m[1], reason: '' };
}

// Signs a nonce the way the gateway does; used by the service's own tests and by scenarios.
function signFrame(nonce, sts, iv) {
  const c = crypto.createCipheriv('aes-256-cbc', fit32(sts), iv);
  c.setAutoPadding(false);
  return Buffer.concat([c.update(signedText(nonce)), c.final()]).toString('base64');
}

// Encrypts a picture the way the gateway does (for the service's own tests).
function encryptPicture(data, appSecret) {
  const c = crypto.createCipheriv('aes-256-cbc', fit32(appSecret), Buffer.alloc(16));
  return Buffer.concat([c.update(data), c.final()]).toString('base64');
}

// The nonce one above the given decimal text, same width (the gateway's counter wraps to zeros).
function nonceNext(nonce) {
  const width = nonce.length;
  const next = (BigInt(nonce) + 1n) % (10n ** BigInt(width));
  return next.toString().padStart(width, '0');
}

module.exports = {
  IV_FILE, readFrameIv, isStrictBase64, decodeBase64, fit32, tanProof, stripPkcs7,
  aesCbcDecryptRaw, isJpeg, decryptPicture, readFrameSignature, signFrame, encryptPicture, nonceNext,
};
