'use strict';
// How the gateway reads an answer of the service. The gateway does not parse JSON: it finds a key
// by plain text search and reads the characters after it. The service mirrors those rules only
// to know what the gateway will make of an answer it sends, scripted or not (did it see result
// code 0, which proof, which short-term secret, which nonce), so that the service's own record
// of TANs, secrets and nonces stays in step with the gateway's.

const SKIP = new Set([':', '"', ' ']);

// The result code as the gateway reads it: first occurrence of the key, separators skipped, then
// a signed decimal number (no digits give 0). null when the gateway finds no code at all.
function statusCode(text) {
  return readNumber(text, 'statuscode');
}

function readNumber(text, key) {
  const at = text.indexOf(key);
  if (at < 0) return null;
  let p = at + key.length;
  while (p < text.length && SKIP.has(text[p])) p++;
  if (p >= text.length) return null;
  const m = /^[ \t\n\r\f\v]*([+-]?[0-9]+)/.exec(text.slice(p));
  return m ? parseInt(m[1], 10) : 0;
}

// A text value as the gateway reads it: from the first non-separator character after the key up
// to the next double quote. Empty when the key is absent or no value can be read.
function readString(text, key) {
  const at = text.indexOf(key);
  if (at < 0) return '';
  let p = at + key.length;
  while (p < text.length && SKIP.has(text[p])) p++;
  if (p >= text.length) return '';
  const q = text.indexOf('"', p + 1);
  if (q < 0) return '';
  return text.slice(p, q);
}

// Bytes of an answer the gateway accepts at all (more aborts the transfer), and the bytes of it
// that it keeps and reads.
const ANSWER_MAX = 65536;
const ANSWER_KEPT = 4095;

// The answer text as the gateway reads it: { text, discarded }. The gateway throws away an answer
// longer than ANSWER_MAX bytes (discarded names why, text is ''); of any other it keeps the first
// ANSWER_KEPT bytes and reads them as a C string, up to the first NUL byte (an answer that starts
// with one reads as nothing at all).
function gatewayReads(text) {
  const bytes = Buffer.from(text, 'utf8');
  if (bytes.length > ANSWER_MAX) return { text: '', discarded: `answer of ${bytes.length} bytes, over ${ANSWER_MAX}` };
  let kept = bytes.subarray(0, ANSWER_KEPT);
  const nul = kept.indexOf(0);
  if (nul >= 0) kept = kept.subarray(0, nul);
  if (nul === 0) return { text: '', discarded: 'answer starts with a NUL byte' };
  return { text: kept.toString('latin1'), discarded: null };
}

module.exports = { statusCode, readNumber, readString, gatewayReads, ANSWER_MAX };
