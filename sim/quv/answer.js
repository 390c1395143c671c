'use strict';
// Scripted answers and the writing of an answer onto the wire.
//
// A script is a list of ANSWER objects for one REST path; each of the next requests to that path
// takes the first one. An ANSWER may hold:
//   "statuscode": N        answer with that result code (only that key, plus what "set" adds)
//   "set": {KEY: VALUE}    add or replace keys (also: an overlong "newimagenonce", a wrong "sts")
//   "omit": [KEY, ...]     leave keys out
//   "wrongproof": true     "doortanx" / "lighttanx" carry a proof that is not the right one
//   "pad": N               add a key "padding" of N characters (an answer over 4096 bytes)
//   "body": "TEXT"         answer exactly this text
//   "chunks": ["TEXT", ...] or N   answer these pieces (or the answer cut into N pieces),
//   "gap_ms": N            ... with this pause between pieces (default 20)
//   "stall_ms": N          wait before answering; with "midway": true after the first half
//   "drop": true           close the connection without an answer; with "midway": true after
//                          sending the head and the first half
//   "http": N              HTTP status of the answer (default 200)

const crypto = require('node:crypto');

const KNOWN = new Set(['statuscode', 'set', 'omit', 'wrongproof', 'pad', 'body', 'chunks', 'gap_ms',
  'stall_ms', 'midway', 'drop', 'http']);

function validateAnswer(a) {
  if (a === null || typeof a !== 'object' || Array.isArray(a)) return 'an answer must be an object';
  for (const k of Object.keys(a)) if (!KNOWN.has(k)) return `unknown answer key ${JSON.stringify(k)}`;
  if ('statuscode' in a && !Number.isInteger(a.statuscode)) return '"statuscode" must be an integer';
  if ('set' in a && (a.set === null || typeof a.set !== 'object' || Array.isArray(a.set))) return '"set" must be an object';
  if ('omit' in a && !(Array.isArray(a.omit) && a.omit.every((k) => typeof k === 'string'))) return '"omit" must be a list of keys';
  if ('body' in a && typeof a.body !== 'string') return '"body" must be a text';
  if ('chunks' in a && !(Number.isInteger(a.chunks) && a.chunks > 0) &&
      !(Array.isArray(a.chunks) && a.chunks.length > 0 && a.chunks.every((c) => typeof c === 'string'))) {
    return '"chunks" must be a list of texts or a number of pieces';
  }
  for (const k of ['gap_ms', 'stall_ms', 'pad', 'http']) {
    if (k in a && !(Number.isInteger(a[k]) && a[k] >= 0)) return `"${k}" must be a non-negative integer`;
  }
  if ('http' in a && (a.http < 100 || a.http > 599)) return '"http" must be an HTTP status';
  if ((a.stall_ms || 0) > 600000) return '"stall_ms" is at most 600000';
  return null;
}

function wrongProof(proof) {
  return crypto.createHash('sha256').update('not the proof').update(String(proof)).digest('base64');
}

// The text and the pieces to send for a natural answer object and an optional scripted answer.
function compose(answer, script) {
  let obj = { ...answer };
  if (script) {
    if ('statuscode' in script && script.statuscode !== answer.statuscode) {
      obj = script.statuscode === 0 ? { ...answer, statuscode: 0 } : { statuscode: script.statuscode };
    }
    if (script.wrongproof) {
      for (const k of ['doortanx', 'lighttanx']) if (k in obj) obj[k] = wrongProof(obj[k]);
    }
    for (const k of script.omit || []) delete obj[k];
    Object.assign(obj, script.set || {});
    if (script.pad) obj.padding = 'x'.repeat(script.pad);
  }
  let pieces;
  if (script && Array.isArray(script.chunks)) pieces = script.chunks.slice();
  else {
    const text = script && typeof script.body === 'string' ? script.body : JSON.stringify(obj);
    const n = script && Number.isInteger(script.chunks) ? script.chunks : 1;
    pieces = [];
    const size = Math.ceil(text.length / n) || 1;
    for (let i = 0; i < text.length; i += size) pieces.push(text.slice(i, i + size));
    if (pieces.length === 0) pieces.push('');
  }
  return { text: pieces.join(''), pieces };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Writes the answer. Resolves to 'sent' (all bytes handed to the connection), 'dropped' (closed
// on purpose) or 'aborted' (the peer went away first).
async function writeAnswer(res, text, pieces, script = {}) {
  const socket = res.socket;
  let closed = socket.destroyed;
  const onClose = () => { closed = true; };
  socket.on('close', onClose);
  socket.setNoDelay(true);
  try {
    return await writePieces(res, socket, pieces, script, () => closed);
  } finally {
    socket.off('close', onClose);
  }
}

async function writePieces(res, socket, pieces, script, isClosed) {
  const drop = () => { socket.destroy(); return 'dropped'; };
  if (script.drop && !script.midway) return drop();
  if (script.stall_ms && !script.midway) await sleep(script.stall_ms);
  if (isClosed()) return 'aborted';

  const midway = script.midway && (script.stall_ms || script.drop);
  if (midway && pieces.length === 1) {
    const half = Math.floor(pieces[0].length / 2);
    pieces = [pieces[0].slice(0, half), pieces[0].slice(half)];
  }
  const bufs = pieces.map((p) => Buffer.from(p, 'utf8'));
  const total = bufs.reduce((n, b) => n + b.length, 0);
  res.writeHead(script.http || 200, { 'Content-Type': 'application/json', 'Content-Length': total });
  res.flushHeaders();
  const half = Math.ceil(bufs.length / 2);
  const gap = script.gap_ms ?? 20;
  for (let i = 0; i < bufs.length; i++) {
    if (i > 0 && i === half && midway) {
      if (script.drop) return drop();
      await sleep(script.stall_ms);
    } else if (i > 0 && script.chunks !== undefined) {
      await sleep(gap);
    }
    if (isClosed()) return 'aborted';
    if (bufs[i].length) res.write(bufs[i]);
  }
  return new Promise((resolve) => {
    const done = (how) => {
      res.off('finish', onFinish);
      socket.off('close', onGone);
      resolve(how);
    };
    const onFinish = () => done('sent');
    const onGone = () => done('aborted');
    res.once('finish', onFinish);
    socket.once('close', onGone);
    res.end();
  });
}

module.exports = { validateAnswer, compose, writeAnswer, wrongProof };
