'use strict';
// The QUV service as the gateway meets it, together with the smartphone application behind it:
// sessions (long-term secret at login, short-term secret afterwards), the rolling door and light
// TANs and their proofs, provisioning, the door list, the picture list and the pictures, image
// nonces and signed video frames. It also keeps the record that tests read through the control
// interface.
//
// One Service is one gateway as the service knows it: the secrets of its root, its session and
// the record of its traffic. A fleet of gateways is a Service for each (fleet.js).
//
// Each request is handled in two steps. handle() checks the request and builds the answer the
// service would give. After the answer (perhaps replaced by a scripted one) has gone out,
// commit() is told what the gateway will have read from it; only then do TANs roll, a new
// short-term secret count or a new nonce start, exactly when the gateway acts on them too.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const qc = require('./crypto');
const view = require('./gateway_view');
const { parseMultipart } = require('./multipart');
const { judgeBody, pictureEntryProblem } = require('./body_form');

// Result codes the service answers with.
const SOK = 0;
const EINVLOGIN = -1;
const EINVID = -3;
const ENOPERM = -4;
const EINVSIGNATURE = -7;
const EINVALIDIMGDATA = -13;
const INVALID_ARGUMENTS = -21;

// Request body keys whose values are secrets or one-time codes; never kept in the record.
const SECRET_KEYS = ['newDoorTan', 'newLightTan', 'newdoortan', 'newlighttan', 'token'];
const SECRET_KEY_RE = new RegExp(`("(?:${SECRET_KEYS.join('|')})"\\s*:\\s*")[^"]*`, 'g');

const MAX_RECORDS = 5000;
// Decrypted pictures kept for the application's view: the gateway's store holds at most 50.
const MAX_PICTURES_KEPT = 200;

const REST_PATHS = [
  '/login', '/getProvisioningData', '/confirmOpenDoor', '/confirmSwitchLight', '/pushImageList',
  '/pushImageData', '/confirmDeleteImage', '/getImageNonce', '/pushImage', '/confirmImagePosition',
  '/pushDoorList',
];

// A short, one-way mark of a TAN, so that tests can tell which TAN the service holds (by
// comparing with the same mark of a TAN file) without the TAN itself appearing anywhere.
function fingerprint(buf) {
  return buf ? crypto.createHash('sha256').update(buf).digest('hex').slice(0, 16) : null;
}

function maskBody(obj) {
  if (obj === null || typeof obj !== 'object') return obj;
  if (Array.isArray(obj)) return obj.map(maskBody);
  return Object.fromEntries(Object.entries(obj).map(([k, v]) => {
    if (SECRET_KEYS.includes(k)) return [k, typeof v === 'string' && v.length === 0 ? '' : '***'];
    if (k === 'content' && typeof v === 'string') return [k, `<${v.length} characters>`];
    return [k, maskBody(v)];
  }));
}

function maskText(text) {
  return text.replace(SECRET_KEY_RE, '$1***').slice(0, 2000);
}

// Whether the request carried an authorization header, and whether it had a value.
function authHeaderOf(headers) {
  if (!Object.prototype.hasOwnProperty.call(headers, 'authorization')) return 'absent';
  return String(headers.authorization).trim() === '' ? 'empty' : 'present';
}

function pushBounded(list, item, counts, name) {
  if (counts) counts[name]++;
  list.push(item);
  if (list.length > MAX_RECORDS) list.splice(0, list.length - MAX_RECORDS);
}

// 32 random bytes as the gateway sends a TAN: Base64 of exactly 32 bytes.
function tanFromText(text) {
  const buf = qc.decodeBase64(text);
  return buf !== null && buf.length === 32 ? buf : null;
}

function randomNonce() {
  // 19 decimal digits, first digit 1 to 8, so that a session's counter never wraps.
  let s = String(1 + crypto.randomInt(8));
  for (let i = 0; i < 18; i++) s += String(crypto.randomInt(10));
  return s;
}

class Service {
  // root: the gateway's root, whose etc/ holds its long-term and application secrets and whose
  // data/pic_storage its pictures; null for the record of requests that no gateway sent.
  constructor({ root, iv, index = 0 }) {
    this.root = root;
    this.index = index;
    this.iv = iv;
    this.sip = {
      sipName: 'quv-gateway',
      sipPassword: crypto.randomBytes(9).toString('base64').replace(/[^A-Za-z0-9]/g, 'x'),
      sipHost: '127.0.0.1',
      sipPort: '5060',
    };
    // What the application chose for its next request of a kind (the picture to delete, the
    // camera view to move to); the service answers with it instead of its default.
    this.appChoice = { deleteImage: null, imagePos: null };
    this.resetSession();
    this.resetRecord();
  }

  // What the gateway and the service share: forgotten only on request.
  resetSession() {
    this.session = {
      udid: null,          // gateway identifier learned at the last accepted login
      sts: null,           // short-term secret the gateway holds (32 bytes), null before a login
      stsText: null,       // the same as the authorization header carries it (Base64)
      doorTan: null,       // stored door TAN (the one the next door proof is made from)
      lightTan: null,
      nonceLast: null,     // nonce of the last frame, or the nonce handed out; null: video off
      held: new Map(),     // image id -> picture record, pictures the service has
      pictureData: new Map(), // image id -> the decrypted picture, for the application's view
      lastFrame: null,     // { data, nonce, time, seq } of the last good frame
      imageList: [],       // pictures as last listed by the gateway
      logins: 0,
    };
  }

  // What the service recorded about the traffic.
  resetRecord() {
    this.seq = 0;
    this.record = {
      requests: [], doors: [], doorLists: 0, pictures: [], frames: [], proofs: [], nonces: [],
      deleted: [], positions: [], tlsFailures: [],
    };
    // Totals since the last reset; the lists keep only the last MAX_RECORDS entries.
    this.counts = { requests: 0, pictures: 0, frames: 0, framesOk: 0, proofs: 0, tlsFailures: 0 };
  }

  // A secret file of the gateway's root, as the gateway's provisioning left it (links followed);
  // null when it is missing or not a regular file: a pipe or device planted there would
  // otherwise hold the whole service, every gateway's requests with it, in the read.
  readSecret(name) {
    if (this.root === null) return null;
    let fd = null;
    try {
      fd = fs.openSync(path.join(this.root, 'etc', name), fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
      if (!fs.fstatSync(fd).isFile()) return null;
      return qc.fit32(fs.readFileSync(fd));
    } catch {
      return null;
    } finally {
      if (fd !== null) fs.closeSync(fd);
    }
  }

  // The file of the gateway's store that the id names (the number after its first dash, as the
  // gateway reads it: leading digits of a file name, 0 when it has none) and whose content
  // equals data; its name, or null when no such file holds these very bytes.
  storedPictureLike(id, data) {
    const dash = id.indexOf('-');
    if (dash < 0) return null;
    const number = (text) => BigInt((/^[0-9]*/.exec(text)[0]) || '0');
    const wanted = number(id.slice(dash + 1));
    if (this.root === null) return null;
    const store = path.join(this.root, 'data', 'pic_storage');
    let names;
    try {
      // As bytes: the store's names are ISO 8859-15, not UTF-8.
      names = fs.readdirSync(store, { encoding: 'buffer' });
    } catch {
      return null;
    }
    for (const name of names) {
      const text = name.toString('latin1');
      if (number(text) !== wanted) continue;
      try {
        const file = Buffer.concat([Buffer.from(`${store}/`), name]);
        const st = fs.statSync(file);
        if (st.isFile() && st.size === data.length && fs.readFileSync(file).equals(data)) return text;
      } catch { /* gone meanwhile, or not a file */ }
    }
    return null;
  }

  authOf(headers) {
    const value = typeof headers.authorization === 'string' ? headers.authorization.trim() : '';
    if (value === '') return 'bad';
    const lts = this.readSecret('lts.secret');
    if (lts && value === lts.toString('base64')) return 'lts';
    if (this.session.sts && value === this.session.stsText) return 'sts';
    return 'bad';
  }

  // A TLS handshake that failed, typically the gateway refusing the certificate.
  tlsFailure(reason) {
    pushBounded(this.record.tlsFailures, { time: new Date().toISOString(), reason }, this.counts, 'tlsFailures');
  }

  // The state as the control interface shows it; with tail, every list is cut to its last
  // `tail` entries (counts keeps the totals).
  state({ tail = null } = {}) {
    const s = this.session;
    const r = this.record;
    const cut = (list) => (tail === null ? list : list.slice(Math.max(0, list.length - tail)));
    return {
      udid: s.udid,
      loggedIn: s.sts !== null,
      logins: s.logins,
      tans: { door: fingerprint(s.doorTan), light: fingerprint(s.lightTan) },
      nonce: s.nonceLast,
      provisioning: { sipName: this.sip.sipName, sipHost: this.sip.sipHost, sipPort: this.sip.sipPort },
      doors: r.doors,
      doorLists: r.doorLists,
      imageList: s.imageList,
      held: [...s.held.keys()],
      counts: { ...this.counts },
      pictures: cut(r.pictures),
      deleted: cut(r.deleted),
      positions: cut(r.positions),
      nonces: cut(r.nonces),
      frames: cut(r.frames),
      proofs: cut(r.proofs),
      tlsFailures: cut(r.tlsFailures),
      requests: cut(r.requests),
    };
  }

  // Handles one REST request. req: { path, method, headers, body (Buffer), transport, and from
  // a fleet: parts (the frame upload's form, read already), udidTaken (the login's udid is held
  // by another gateway of the fleet) }.
  // Result: { answer (object), entry (the request record), commit(seen) } where seen is
  // { text, statuscode, delivered } describing the answer as the gateway got it.
  handle(req) {
    const entry = {
      seq: ++this.seq,
      time: new Date().toISOString(),
      path: req.path,
      transport: req.transport,
      auth: 'bad',
      json: null,
      form: null,
      body: null,
      statuscode: null,
      http: null,
      scripted: false,
      outcome: 'pending',
      note: '',
      // The authorization header as it arrived: 'absent', 'empty' or 'present'.
      authHeader: authHeaderOf(req.headers),
    };
    pushBounded(this.record.requests, entry, this.counts, 'requests');
    const done = (answer, commit = () => {}, note = '') => {
      entry.note = [entry.note, note].filter((n) => n !== '').join('; ');
      return { answer, entry, commit };
    };

    if (req.path === '/pushImage') {
      return this.pushImage(req, entry, done);
    }

    entry.auth = this.authOf(req.headers);
    const text = req.body.toString('utf8');
    let body;
    try {
      body = JSON.parse(text);
      entry.json = true;
    } catch {
      entry.json = false;
      entry.body = maskText(text);
      return done({ statuscode: INVALID_ARGUMENTS }, undefined, 'body is not valid JSON');
    }
    entry.body = maskBody(body);
    // The application's token is masked like a secret; its fingerprint lets a check see
    // that the token the dialplan was given is the one that arrived.
    if (body && typeof body.token === 'string') entry.token = fingerprint(Buffer.from(body.token, 'utf8'));
    const verdict = judgeBody(req.path, text, req.headers['content-type']);
    entry.form = verdict.form;
    if (verdict.form === false) entry.note = verdict.why;
    if (body === null || typeof body !== 'object' || Array.isArray(body)) {
      return done({ statuscode: INVALID_ARGUMENTS }, undefined, 'body is not a JSON object');
    }

    if (req.path === '/login') {
      if (entry.auth !== 'lts') return done({ statuscode: EINVLOGIN }, undefined, 'login not authorised with the long-term secret');
    } else if (entry.auth !== 'sts') {
      return done({ statuscode: ENOPERM }, undefined, 'request not authorised with the current short-term secret');
    }
    if (typeof body.udid !== 'string' || body.udid === '') {
      return done({ statuscode: INVALID_ARGUMENTS }, undefined, 'no udid');
    }
    if (req.path === '/login' && req.udidTaken) {
      return done({ statuscode: EINVID }, undefined, 'udid held by another gateway');
    }
    if (req.path !== '/login' && body.udid !== this.session.udid) {
      return done({ statuscode: EINVID }, undefined, 'udid differs from the one logged in');
    }

    switch (req.path) {
      case '/login': return this.login(body, done);
      case '/getProvisioningData':
        return done({ statuscode: SOK, ...this.sip });
      case '/pushDoorList': return this.pushDoorList(body, done);
      case '/pushImageList': return this.pushImageList(body, done);
      case '/pushImageData': return this.pushImageData(body, done);
      case '/confirmOpenDoor': return this.confirmTan(body, 'door', done);
      case '/confirmSwitchLight': return this.confirmTan(body, 'light', done);
      case '/confirmDeleteImage': return this.confirmDeleteImage(body, done);
      case '/getImageNonce': return this.getImageNonce(done);
      case '/confirmImagePosition': return this.confirmImagePosition(done);
      default: return done({ statuscode: INVALID_ARGUMENTS }, undefined, 'unknown path');
    }
  }

  login(body, done) {
    const door = tanFromText(body.newDoorTan);
    const light = tanFromText(body.newLightTan);
    if (!door || !light) {
      return done({ statuscode: INVALID_ARGUMENTS }, undefined, 'newDoorTan/newLightTan not Base64 of 32 bytes');
    }
    // The gateway stores both TANs before it sends the login, whatever the answer: learn them now.
    this.session.udid = body.udid;
    this.session.doorTan = door;
    this.session.lightTan = light;
    const sts = crypto.randomBytes(32);
    return done({ statuscode: SOK, sts: sts.toString('base64') }, (seen) => {
      if (!seen.delivered || seen.statuscode !== 0) return;
      const text = view.readString(seen.text, 'sts');
      const buf = qc.decodeBase64(text);
      if (text === '' || buf === null || buf.length > 32) return; // the gateway keeps its old secret
      this.session.sts = qc.fit32(buf);
      this.session.stsText = this.session.sts.toString('base64');
      this.session.logins++;
    });
  }

  pushDoorList(body, done) {
    if (!Array.isArray(body.doors)) return done({ statuscode: INVALID_ARGUMENTS }, undefined, 'doors is not a list');
    this.record.doors = body.doors;
    this.record.doorLists++;
    return done({ statuscode: SOK });
  }

  pushImageList(body, done) {
    if (!Array.isArray(body.pictures)) return done({ statuscode: INVALID_ARGUMENTS }, undefined, 'pictures is not a list');
    for (const p of body.pictures) {
      const why = pictureEntryProblem(p, body.udid);
      if (why) return done({ statuscode: INVALID_ARGUMENTS }, undefined, why);
    }
    this.session.imageList = body.pictures;
    const missing = [];
    for (const p of body.pictures) {
      if (!this.session.held.has(p.id) && !missing.includes(p.id)) missing.push(p.id);
    }
    return done({ statuscode: SOK, missingImageData: missing });
  }

  pushImageData(body, done) {
    if (typeof body.id !== 'string' || typeof body.content !== 'string') {
      return done({ statuscode: INVALID_ARGUMENTS }, undefined, 'id or content missing');
    }
    const appSecret = this.readSecret('applts.secret');
    const listed = this.session.imageList.some((p) => p && p.id === body.id);
    const pic = { id: body.id, ok: false, jpeg: false, size: 0, sha256: null, listed, matches: false, file: null, reason: '' };
    let r = null;
    if (!appSecret) {
      pic.reason = 'service has no application secret';
    } else {
      r = qc.decryptPicture(body.content, appSecret);
      pic.ok = r.ok;
      pic.reason = r.reason;
      if (r.ok) {
        pic.jpeg = r.jpeg;
        pic.size = r.data.length;
        pic.sha256 = crypto.createHash('sha256').update(r.data).digest('hex');
        pic.file = this.storedPictureLike(body.id, r.data);
        pic.matches = pic.file !== null;
      }
    }
    pushBounded(this.record.pictures, pic, this.counts, 'pictures');
    if (!pic.ok) return done({ statuscode: EINVALIDIMGDATA }, undefined, pic.reason);
    return done({ statuscode: SOK }, (seen) => {
      if (!seen.delivered || seen.statuscode !== 0) return;
      this.session.held.set(pic.id, pic);
      // Only a JPEG is shown to the application (served as one, never sniffed as anything else).
      const kept = this.session.pictureData;
      kept.delete(pic.id);
      if (pic.jpeg) kept.set(pic.id, r.data);
      if (kept.size > MAX_PICTURES_KEPT) kept.delete(kept.keys().next().value);
    });
  }

  // Door open and light switch: prove the operation with the TAN stored before, then learn the
  // new one from the body once the gateway has taken the answer.
  confirmTan(body, kind, done) {
    const newKey = kind === 'door' ? 'newdoortan' : 'newlighttan';
    const proofKey = kind === 'door' ? 'doortanx' : 'lighttanx';
    const tanField = kind === 'door' ? 'doorTan' : 'lightTan';
    const next = tanFromText(body[newKey]);
    if (!next) return done({ statuscode: INVALID_ARGUMENTS }, undefined, `${newKey} not Base64 of 32 bytes`);
    const appSecret = this.readSecret('applts.secret') || Buffer.alloc(32);
    const stored = this.session[tanField];
    const proof = qc.tanProof(stored || Buffer.alloc(32), appSecret);
    return done({ statuscode: SOK, [proofKey]: proof }, (seen) => {
      if (!seen.delivered) return;
      if (seen.statuscode === 0) {
        const sent = view.readString(seen.text, proofKey);
        pushBounded(this.record.proofs, {
          time: new Date().toISOString(), kind, path: kind === 'door' ? '/confirmOpenDoor' : '/confirmSwitchLight',
          proof: sent, ok: sent === proof, tan: fingerprint(stored),
        }, this.counts, 'proofs');
        // The gateway checked the proof and stored its pending TAN, right or wrong.
        this.session[tanField] = next;
      }
    });
  }

  confirmDeleteImage(body, done) {
    // The application deletes the first picture of the gateway's list, unless a script names one.
    const first = this.session.imageList.find((p) => p && typeof p.id === 'string');
    const chosen = this.appChoice.deleteImage;
    this.appChoice.deleteImage = null;
    const id = chosen !== null ? chosen : (first ? first.id : '');
    return done({ statuscode: SOK, imageId: id }, (seen) => {
      if (!seen.delivered || seen.statuscode !== 0) return;
      const sent = view.readString(seen.text, 'imageId');
      if (sent === '') return;
      pushBounded(this.record.deleted, sent);
      this.session.held.delete(sent);
      this.session.pictureData.delete(sent);
      this.session.imageList = this.session.imageList.filter((p) => !(p && p.id === sent));
    });
  }

  getImageNonce(done) {
    const nonce = randomNonce();
    return done({ statuscode: SOK, newimagenonce: nonce }, (seen) => {
      if (!seen.delivered || seen.statuscode !== 0) return;
      const sent = view.readString(seen.text, 'newimagenonce');
      // The gateway keeps a nonce of at most 19 characters; a longer one leaves it without any.
      const ok = sent.length > 0 && sent.length <= 19 && /^[0-9]+$/.test(sent) && !/^0+$/.test(sent);
      pushBounded(this.record.nonces, { nonce: sent, kept: ok });
      this.session.nonceLast = ok ? sent : null;
    });
  }

  confirmImagePosition(done) {
    const chosen = this.appChoice.imagePos;
    this.appChoice.imagePos = null;
    return done({ statuscode: SOK, imagepos: chosen !== null ? chosen : 5 }, (seen) => {
      if (seen.delivered && seen.statuscode === 0) {
        pushBounded(this.record.positions, view.readNumber(seen.text, 'imagepos'));
      }
    });
  }

  // A live frame: multipart form with "udid" and the file "camera.jpg", signed in the header
  // "quvSignatur:" over the nonce one above the previous frame's.
  pushImage(req, entry, done) {
    const frame = { ok: false, nonce: null, expected: null, size: 0, jpeg: false, transport: req.transport, reason: '' };
    let parts = [];
    try {
      parts = req.parts || parseMultipart(req.body, req.headers['content-type']);
      entry.json = null;
    } catch (e) {
      frame.reason = `bad form: ${e.message}`;
    }
    entry.form = frameForm(parts, req.headers);
    if (entry.form === false) entry.note = 'form: not exactly the parts "udid", then "file" named "camera.jpg", without an authorization header';
    const udidPart = parts.find((p) => p.name === 'udid');
    const filePart = parts.find((p) => p.name === 'file');
    const udid = udidPart ? udidPart.data.toString('utf8') : null;
    entry.body = { udid, file: filePart ? { filename: filePart.filename, size: filePart.data.length } : null };

    const sig = typeof req.headers.quvsignatur === 'string' ? req.headers.quvsignatur.trim() : null;
    const sts = this.session.sts;
    let read = { nonce: null, reason: 'no short-term secret issued' };
    if (sig === null) read = { nonce: null, reason: 'no quvSignatur header' };
    else if (sig === '') read = { nonce: null, reason: 'empty signature' };
    else if (sts) read = qc.readFrameSignature(sig, sts, this.iv);
    entry.auth = read.nonce !== null ? 'sts' : 'bad';
    frame.nonce = read.nonce;
    frame.expected = this.session.nonceLast === null ? null : qc.nonceNext(this.session.nonceLast);

    if (filePart) {
      frame.size = filePart.data.length;
      frame.jpeg = qc.isJpeg(filePart.data);
    }
    if (frame.reason === '') {
      if (!udidPart || !filePart) frame.reason = 'form lacks the udid or the file part';
      else if (filePart.filename !== 'camera.jpg') frame.reason = `file part named ${JSON.stringify(filePart.filename)}`;
      else if (udid !== this.session.udid) frame.reason = 'udid differs from the one logged in';
      else if (read.nonce === null) frame.reason = read.reason;
      else if (frame.expected === null) frame.reason = 'no nonce handed out';
      else if (read.nonce !== frame.expected) frame.reason = `signed nonce ${read.nonce}, expected ${frame.expected}`;
      else frame.ok = true;
    }
    // Follow the gateway's counter forward, so one lost frame does not condemn the rest.
    if (read.nonce !== null && this.session.nonceLast !== null &&
        read.nonce.length === this.session.nonceLast.length && BigInt(read.nonce) > BigInt(this.session.nonceLast)) {
      this.session.nonceLast = read.nonce;
    }
    pushBounded(this.record.frames, frame, this.counts, 'frames');
    if (frame.ok) this.counts.framesOk++;
    if (frame.ok && frame.jpeg) {
      this.session.lastFrame = { data: Buffer.from(filePart.data), nonce: frame.nonce, time: new Date().toISOString(), seq: this.counts.frames };
    }
    return done({ statuscode: frame.ok ? SOK : EINVSIGNATURE }, undefined, frame.reason);
  }
}

// The form of a frame upload as the gateway sends it: exactly two parts, "udid" (a plain value)
// and then the file part "file" named "camera.jpg", and no authorization header (the signature
// header stands in for it).
function frameForm(parts, headers) {
  return parts.length === 2 && parts[0].name === 'udid' && parts[0].filename === null &&
    parts[1].name === 'file' && parts[1].filename === 'camera.jpg' && headers.authorization === undefined;
}

// The REST path of a request path, whatever base path precedes it: its last segment.
function restPath(pathname) {
  const seg = pathname.replace(/\/+$/, '').split('/').pop();
  return `/${seg}`;
}

module.exports = { Service, restPath, fingerprint, REST_PATHS, SECRET_KEYS };
