#!/usr/bin/env node
'use strict';
// The QUV service emulator.
//
//   node sim/quv/server.js --root ROOT [--root ROOT ...] --port 0 --cert FILE --key FILE
//                          [--pbxhost PATH] [--sip-port N] [--sip-events FILE] [--verbose]
//
// Each --root is one gateway the service knows, with its own secrets under ROOT/etc (a fleet:
// fleet.js); only these roots are ever read, and only the operator who starts the service names
// them.
//
// Serves HTTPS and plain HTTP on one port of 127.0.0.1 (a TLS client hello starts with the byte
// 0x16, anything else is taken as plain HTTP), so that frame uploads, which the gateway sends over
// plain HTTP to the port of its secure base address, reach the same service. REST paths are
// matched by their last segment, whatever base path precedes them. Prints "listening PORT" on
// standard output when ready. Each request record carries the number of its connection and
// whether its TLS session was resumed. The control interface (plain JSON, either transport):
//   GET  /_sim/state[?gateway=UDID|#N]    what the service has seen and verified (of one gateway;
//                                         of several: a summary, or the one named;
//                                         ?summary: the summary also of one gateway)
//   POST /_sim/script {"path","next"}     scripted answers for the next requests to a path
//   POST /_sim/reset  [{"session":true}]  forget the scripts and the record (and the session)
//   POST /_sim/outage {"seconds": S}      stop taking connections for S seconds (refused), the
//                                         open ones closed; the record and sessions kept
//   POST /_sim/sip {"sipName", "sipPassword", "sipHost", "sipPort"}
//                                         the SIP account the provisioning hands out from now on
//                                         (every gateway; the keys given), as when the cloud
//                                         changes the gateway's credentials
// and the smartphone application's view at /_sim/app/ (app_view.js), whose buttons reach the
// gateway's dialplan through the host console: --pbxhost PATH, else ROOT/opt/asterisk/sbin/asterisk.
// --sip-port: the port of the SIP peer the provisioning names (default 5060), for a PBX whose SIP
// driver qualifies the peer on loopback. --sip-events: the event log of the cloud's SIP server,
// whose calls the application's view shows (app_view.js).
// Everything under /_sim/ answers only to this service's loopback name, and takes changes only as
// JSON and not from a page of another origin (guard.js).

const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const net = require('node:net');
const { readFrameIv } = require('./crypto');
const { restPath, REST_PATHS } = require('./service');
const { Fleet } = require('./fleet');
const { refusal } = require('./guard');
const { validateAnswer, compose, writeAnswer } = require('./answer');
const { statusCode, gatewayReads } = require('./gateway_view');
const { createAppView } = require('./app_view');

const MAX_BODY = 16 * 1024 * 1024;
const MAX_OUTAGE_S = 3600;

function parseArgs(argv) {
  const opts = { roots: [], port: 0, cert: null, key: null, pbxhost: null, sipPort: null, sipEvents: null, verbose: false };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--root') opts.roots.push(value());
    else if (a === '--port') opts.port = Number(value());
    else if (a === '--cert') opts.cert = value();
    else if (a === '--key') opts.key = value();
    else if (a === '--pbxhost') opts.pbxhost = value();
    else if (a === '--sip-port') opts.sipPort = Number(value());
    else if (a === '--sip-events') opts.sipEvents = value();
    else if (a === '--verbose') opts.verbose = true;
    else throw new Error(`unknown argument ${a}`);
  }
  if (!opts.roots.length || !opts.cert || !opts.key) throw new Error('--root, --cert and --key are required');
  if (new Set(opts.roots).size !== opts.roots.length) throw new Error('a --root is given twice');
  if (!Number.isInteger(opts.port) || opts.port < 0 || opts.port > 65535) throw new Error('--port must be 0 to 65535');
  if (opts.sipPort !== null && !(Number.isInteger(opts.sipPort) && opts.sipPort > 0 && opts.sipPort <= 65535)) {
    throw new Error('--sip-port must be 1 to 65535');
  }
  return opts;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_BODY) {
        reject(new Error('body too large'));
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

function sendJson(res, status, obj) {
  const text = JSON.stringify(obj);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

// roots: the gateways' roots (or root: the one gateway's). outage(seconds): how the listener is
// cut off for a while (given by listen()).
// Why MSG is no SIP account the service can hand out (texts of 1 to 79 plain characters, a
// port from 1 to 65535); null when it is one.
function sipAccountRefusal(msg) {
  if (!msg || typeof msg !== 'object' || Array.isArray(msg)) return 'expected {"sipName", "sipPassword", "sipHost", "sipPort"}';
  const keys = Object.keys(msg);
  if (!keys.length) return 'no SIP account key given';
  for (const k of keys) {
    if (!['sipName', 'sipPassword', 'sipHost', 'sipPort'].includes(k)) return `unknown key ${k}`;
    if (typeof msg[k] !== 'string' || !/^[A-Za-z0-9._~-]{1,79}$/.test(msg[k])) return `${k}: 1 to 79 letters, digits or ._~-`;
  }
  if (msg.sipPort !== undefined && !(/^[0-9]{1,5}$/.test(msg.sipPort) && Number(msg.sipPort) >= 1 && Number(msg.sipPort) <= 65535)) {
    return 'sipPort: 1 to 65535';
  }
  return null;
}

function createEmulator({ root, roots = [root], iv, pbxhost = null, sipPort = null, sipEvents = null, log = () => {}, outage = null }) {
  const fleet = new Fleet({ roots, iv });
  if (sipPort) for (const service of fleet.services) service.sip.sipPort = String(sipPort);
  const scripts = new Map();
  // Connection numbers, so that a record shows whether two requests shared a connection.
  const connections = new WeakMap();
  let connectionSeq = 0;
  const connectionOf = (socket) => {
    if (!connections.has(socket)) connections.set(socket, ++connectionSeq);
    return connections.get(socket);
  };
  const app = createAppView({ fleet, pbxhost, sipEvents, log });

  async function control(req, res, pathname, body) {
    const refused = refusal(req, { change: req.method !== 'GET', originRequired: false });
    if (refused) return sendJson(res, refused[0], { error: refused[1] });
    if (pathname.endsWith('/_sim/state') && req.method === 'GET') {
      const query = new URL(req.url, 'http://x').searchParams;
      const tail = query.get('tail');
      const selector = query.get('gateway');
      const since = query.get('costsince');
      if ((selector === null && !fleet.single) || query.has('summary')) {
        return sendJson(res, 200, fleet.summary({ costSince: since !== null && /^[0-9]{1,12}$/.test(since) ? Number(since) : 0 }));
      }
      const service = selector === null ? fleet.services[0] : fleet.select(selector);
      if (!service) return sendJson(res, 404, { error: 'no such gateway' });
      const state = service.state({ tail: tail !== null && /^[0-9]+$/.test(tail) ? Number(tail) : null });
      state.scripts = Object.fromEntries([...scripts].map(([p, list]) => [p, list.length]));
      return sendJson(res, 200, state);
    }
    if (req.method !== 'POST') return sendJson(res, 405, { error: 'use POST' });
    let msg = {};
    if (body.length) {
      try {
        msg = JSON.parse(body.toString('utf8'));
      } catch {
        return sendJson(res, 400, { error: 'body is not valid JSON' });
      }
    }
    if (pathname.endsWith('/_sim/reset')) {
      scripts.clear();
      fleet.resetRecord();
      if (msg && msg.session) fleet.resetSession();
      return sendJson(res, 200, { ok: true });
    }
    if (pathname.endsWith('/_sim/outage')) {
      const seconds = msg && msg.seconds;
      if (!Number.isInteger(seconds) || seconds < 1 || seconds > MAX_OUTAGE_S) {
        return sendJson(res, 400, { error: `expected {"seconds": N}, N from 1 to ${MAX_OUTAGE_S}` });
      }
      if (!outage) return sendJson(res, 501, { error: 'this service has no listener to cut' });
      sendJson(res, 200, { ok: true, seconds });
      res.once('finish', () => outage(seconds));
      return undefined;
    }
    if (pathname.endsWith('/_sim/sip')) {
      const why = sipAccountRefusal(msg);
      if (why) return sendJson(res, 400, { error: why });
      for (const service of fleet.services) Object.assign(service.sip, msg);
      return sendJson(res, 200, { ok: true });
    }
    if (pathname.endsWith('/_sim/script')) {
      if (!msg || typeof msg.path !== 'string' || !Array.isArray(msg.next)) {
        return sendJson(res, 400, { error: 'expected {"path": "/login", "next": [ANSWER, ...]}' });
      }
      const p = restPath(msg.path);
      if (!REST_PATHS.includes(p)) return sendJson(res, 400, { error: `unknown REST path ${p}` });
      for (const a of msg.next) {
        const why = validateAnswer(a);
        if (why) return sendJson(res, 400, { error: why });
      }
      const list = msg.append ? [...(scripts.get(p) || []), ...msg.next] : [...msg.next];
      scripts.set(p, list);
      return sendJson(res, 200, { ok: true, path: p, queued: list.length });
    }
    return sendJson(res, 404, { error: 'unknown control path' });
  }

  async function onRequest(req, res) {
    const transport = req.socket.encrypted ? 'https' : 'http';
    let pathname;
    try {
      pathname = new URL(req.url, 'http://x').pathname;
    } catch {
      return sendJson(res, 400, { error: 'bad request target' });
    }
    let body;
    try {
      body = await readBody(req);
    } catch {
      return undefined;
    }
    if (pathname === '/_sim/app' || pathname.startsWith('/_sim/app/')) return app.handle(req, res, pathname, body);
    if (pathname.includes('/_sim/')) return control(req, res, pathname, body);

    const p = restPath(pathname);
    if (!REST_PATHS.includes(p)) return sendJson(res, 404, { error: `unknown path ${pathname}` });
    if (req.method !== 'POST') return sendJson(res, 405, { error: 'use POST' });

    const result = fleet.handle({ path: p, method: req.method, headers: req.headers, body, transport });
    const queue = scripts.get(p);
    const script = queue && queue.length ? queue.shift() : null;
    if (queue && queue.length === 0) scripts.delete(p);
    const { text, pieces } = compose(result.answer, script);
    fleet.costDone(result);
    const code = statusCode(text);
    // What the gateway will take of this answer; null when it throws the answer away.
    const read = gatewayReads(text);
    if (read.discarded) result.entry.discarded = read.discarded;
    // A dropped answer, even one cut off midway, carries no result code to the gateway.
    result.entry.statuscode = script && script.drop ? null : code;
    result.entry.http = (script && script.http) || 200;
    result.entry.scripted = script !== null;
    result.entry.connection = connectionOf(req.socket);
    result.entry.resumed = typeof req.socket.isSessionReused === 'function' ? req.socket.isSessionReused() : false;
    log(`${transport} ${p} auth=${result.entry.auth} statuscode=${result.entry.statuscode}` +
      `${script ? ' (scripted)' : ''}${result.entry.note ? ` - ${result.entry.note}` : ''}`);
    const outcome = await writeAnswer(res, text, pieces, script || {});
    result.entry.outcome = outcome;
    result.commit({ text: read.text, statuscode: statusCode(read.text), delivered: outcome === 'sent' && !read.discarded });
    return undefined;
  }

  const handler = (req, res) => {
    onRequest(req, res).catch((e) => {
      log(`internal error: ${e.stack || e}`);
      if (!res.headersSent) sendJson(res, 500, { error: 'internal error' });
      else res.destroy();
    });
  };
  return { fleet, service: fleet.services[0], scripts, handler, app };
}

function listen({ root, roots = [root], port, cert, key, pbxhost = null, sipPort = null, sipEvents = null, verbose }) {
  const iv = readFrameIv();
  const log = verbose ? (m) => process.stderr.write(`quv: ${m}\n`) : () => {};
  // The connections of the front, so that an outage can close them all.
  const open = new Set();
  let front = null;
  let boundPort = port;
  let cut = null;
  const outage = (seconds) => {
    if (cut) return;
    log(`outage: connections refused for ${seconds} s`);
    front.close();
    for (const socket of open) socket.destroy();
    const again = () => {
      const retry = () => { cut = setTimeout(again, 200); };
      front.once('error', retry);
      front.listen(boundPort, '127.0.0.1', () => {
        front.off('error', retry);
        cut = null;
        log('outage over: listening again');
      });
    };
    cut = setTimeout(again, seconds * 1000);
  };
  const emu = createEmulator({ roots, iv, pbxhost, sipPort, sipEvents, log, outage });
  const plain = http.createServer(emu.handler);
  const secure = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, emu.handler);
  for (const s of [plain, secure]) {
    s.on('clientError', (err, socket) => socket.destroy());
    s.keepAliveTimeout = 2000;
  }
  secure.on('tlsClientError', (err) => {
    const m = /alert ([a-z ]+)/.exec(err.message);
    const reason = m ? m[1].trim() : (err.code || err.message);
    log(`TLS: ${reason}`);
    emu.fleet.tlsFailure(reason);
  });

  // One port, two protocols: look at the first byte and hand the connection over.
  front = net.createServer((socket) => {
    open.add(socket);
    socket.once('close', () => open.delete(socket));
    socket.on('error', () => {});
    // A connection that sends nothing at all is closed after a while.
    socket.setTimeout(30000, () => socket.destroy());
    socket.once('data', (first) => {
      socket.setTimeout(0);
      socket.pause();
      socket.unshift(first);
      (first[0] === 0x16 ? secure : plain).emit('connection', socket);
      process.nextTick(() => socket.resume());
    });
  });
  return new Promise((resolve, reject) => {
    front.once('error', reject);
    front.listen(port, '127.0.0.1', () => {
      boundPort = front.address().port;
      front.removeListener('error', reject);
      front.on('error', (e) => log(`listener: ${e.message}`));
      resolve({ front, plain, secure, emu, port: boundPort });
    });
  });
}

if (require.main === module) {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`quv: ${e.message}\n` +
      'usage: node sim/quv/server.js --root ROOT [--root ROOT ...] --port PORT --cert FILE --key FILE [--pbxhost PATH] [--sip-port N] [--sip-events FILE] [--verbose]\n');
    process.exit(2);
  }
  listen(opts).then(({ port, front }) => {
    process.stdout.write(`listening ${port}\n`);
    const stop = () => { front.close(); process.exit(0); };
    process.on('SIGTERM', stop);
    process.on('SIGINT', stop);
  }, (e) => {
    process.stderr.write(`quv: ${e.message}\n`);
    process.exit(1);
  });
}

module.exports = { createEmulator, listen, parseArgs };
