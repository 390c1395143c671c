'use strict';
// The smartphone application's view of the gateway, served by the service at /_sim/app/: the
// gateway's state, its doors, the pictures the service holds (decrypted), the live frames while
// video is on, and the openings with the verdict on each proof. Its buttons are the application's
// calls into the gateway's dialplan: the service runs "dialplan exec dwellobroker FUNCTION,..."
// through the host's console, as the cloud's SIP peer does when it calls in (in the real PBX,
// which has no such command, "channel originate" with the application).
//
// Of a fleet, one gateway at a time: every path takes "?gateway=UDID" (or "#N", its place in the
// service's list of roots), the first gateway without it; the view lists them all.
//
//   GET  /_sim/app/                the page (index.html, app.js, app.css of sim/quv/app/)
//   GET  /_sim/app/view            what the page shows, as JSON
//   GET  /_sim/app/picture?id=ID   a held picture, decrypted (image/jpeg)
//   GET  /_sim/app/frame           the last good live frame (image/jpeg)
//   POST /_sim/app/action          {"action": FUNCTION, "position": 1-9 | "id": IMAGE ID}
//
// With the event log of the cloud's SIP server (--sip-events FILE: the lines "TICK EVENT CALL-ID
// TEXT" that its SIPp scenario writes, tests/e2e/sip/cloud_server.xml), the view of the first
// gateway also shows the SIP calls between the gateway and the application as they happen: the
// doorbell ringing, answered, ended and by whom.
//
// The service listens on loopback only. Every request must name this service as its Host (a page
// of another site that has a name resolve to 127.0.0.1 gets nothing), and an action must come as
// JSON from a page of this very origin (Origin header), so a page of another site cannot press
// the buttons (guard.js). Nothing from the page reaches the console command unless it matches a strict
// pattern: the dialplan's argument text is split at commas.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { execFile } = require('node:child_process');
const { ownHost, sameOrigin, isJson } = require('./guard');

const PAGE_DIR = path.join(__dirname, 'app');
const FILES = {
  '/_sim/app/': ['index.html', 'text/html; charset=utf-8'],
  '/_sim/app/app.js': ['app.js', 'text/javascript; charset=utf-8'],
  '/_sim/app/app.css': ['app.css', 'text/css; charset=utf-8'],
};

const SECURITY_HEADERS = {
  'Content-Security-Policy': "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; " +
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
  'X-Content-Type-Options': 'nosniff',
  'X-Frame-Options': 'DENY',
  'Referrer-Policy': 'no-referrer',
  'Cache-Control': 'no-store',
};

const STATE_NAMES = [
  'E_CL_CLOUD_STATE_SERVICE_NOT_ENABLED', 'E_CL_CLOUD_STATE_UNDEF', 'E_CL_CLOUD_STATE_SERVICE_UNREACHABLE',
  'E_CL_CLOUD_STATE_SRV_RESET', 'E_CL_CLOUD_STATE_REGISTERED', 'E_CL_CLOUD_STATE_LOGIN',
  'E_CL_CLOUD_STATE_PEND_LOGIN', 'E_CL_CLOUD_STATE_LOGIN_FAIL', 'E_CL_CLOUD_STATE_LOGIN_TIMEOUT',
];

// The application's calls, by the dialplan function they run. "param" names the one value the
// page may add, with the pattern it must match.
const ACTIONS = {
  opendoor: { label: 'open the door' },
  switchlight: { label: 'switch the light' },
  setimageposition: { label: 'move the camera view', param: 'position', pattern: /^[1-9]$/ },
  deleteimage: { label: 'delete a picture', param: 'id', pattern: /^[A-Za-z0-9_.-]{1,100}$/ },
  getnonce: { label: 'start video' },
  endcall: { label: 'end video' },
};
// Every piece of the dialplan argument text: no comma, blank, quote or anything the console or
// the argument splitter would read.
const ARG_PIECE = /^[A-Za-z0-9_.-]{1,100}$/;
const CALLER = 'quvapp'; // the third argument, which the dialplan requires and does not use

const MAX_ACTION_BODY = 4096;
const MAX_WAITING = 8;
const CONSOLE_TIMEOUT_MS = 15000;
const KEEP_ACTIONS = 50;
const KEEP_OPENINGS = 50;
const STATE_READ_EVERY_MS = 1000;
const KEEP_SIP_CALLS = 20;
const SIP_EVENTS_READ_MAX = 256 * 1024;
const SIP_EVENT = /^(\d+) (invite|answered|hangup) (\S{1,200})\s*(.{0,300})$/;

// The SIP calls of the cloud's SIP server's event log, newest last: each call seen first at the
// time its first line was read (the log counts time from its server's start only).
class SipCalls {
  constructor(file) {
    this.file = file;
    this.offset = 0;
    this.partial = '';
    this.calls = new Map();
  }

  refresh() {
    if (!this.file) return;
    let fd;
    try {
      fd = fs.openSync(this.file, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
      const size = fs.fstatSync(fd).size;
      if (size < this.offset) { this.offset = 0; this.partial = ''; }
      const n = Math.min(size - this.offset, SIP_EVENTS_READ_MAX);
      if (n <= 0) return;
      const buf = Buffer.alloc(n);
      const got = fs.readSync(fd, buf, 0, n, this.offset);
      this.offset += got;
      const lines = (this.partial + buf.subarray(0, got).toString('latin1')).split('\n');
      this.partial = lines.pop().slice(-1000);
      for (const line of lines) this.take(line.trim());
    } catch {
      // Not there yet, or gone: nothing to show.
    } finally {
      if (fd !== undefined) fs.closeSync(fd);
    }
  }

  take(line) {
    const m = SIP_EVENT.exec(line);
    if (!m) return;
    const [, , event, callId, text] = m;
    if (!this.calls.has(callId)) {
      if (event !== 'invite') return;
      this.calls.set(callId, { callId: callId.slice(0, 12), time: new Date().toISOString(), state: 'ringing', endedBy: null,
        answeredAt: null, endedAt: null });
      while (this.calls.size > KEEP_SIP_CALLS) this.calls.delete(this.calls.keys().next().value);
    }
    const call = this.calls.get(callId);
    if (event === 'answered') { call.state = 'answered'; call.answeredAt = new Date().toISOString(); }
    if (event === 'hangup') {
      call.state = 'ended';
      call.endedAt = new Date().toISOString();
      call.endedBy = /by gateway/.test(text) ? 'the door' : 'the application';
    }
  }

  list() {
    this.refresh();
    return [...this.calls.values()].reverse().map((c) => ({ ...c }));
  }
}

function send(res, status, type, data) {
  res.writeHead(status, { ...SECURITY_HEADERS, 'Content-Type': type, 'Content-Length': data.length });
  res.end(data);
}

function sendJson(res, status, obj) {
  send(res, status, 'application/json', Buffer.from(JSON.stringify(obj)));
}

// The host console, one command at a time (the console client is a process per command).
class HostConsole {
  constructor({ root, pbxhost }) {
    this.root = root;
    this.given = pbxhost || null;
    this.tail = Promise.resolve();
    this.waiting = 0;
  }

  // The console client: given on the command line, else the one the running host made.
  program() {
    if (this.given) return this.given;
    const p = path.join(this.root, 'opt', 'asterisk', 'sbin', 'asterisk');
    return fs.existsSync(p) ? p : null;
  }

  // Runs one console command (its words as one text, never through a shell). Resolves to
  // { code, stdout, stderr }; code -1 when no console client was found or it could not run.
  exec(command) {
    const prog = this.program();
    if (!prog) return Promise.resolve({ code: -1, stdout: '', stderr: 'no host console (the host is not running)' });
    return new Promise((resolve) => {
      execFile(prog, ['--root', this.root, '-rx', command],
        { timeout: CONSOLE_TIMEOUT_MS, maxBuffer: 64 * 1024, env: { ...process.env, DWLBROKER_ROOT: this.root } },
        (err, stdout, stderr) => {
          const code = err ? (typeof err.code === 'number' ? err.code : -1) : 0;
          resolve({ code, stdout: String(stdout), stderr: String(stderr || (err && !stdout ? err.message : '')) });
        });
    });
  }

  // As exec, in turn with the other queued commands; null when too many are waiting already.
  queue(command) {
    if (this.waiting >= MAX_WAITING) return null;
    this.waiting++;
    const run = this.tail.then(() => this.exec(command));
    this.tail = run.then(() => { this.waiting--; }, () => { this.waiting--; });
    return run;
  }
}

function createAppView({ fleet, pbxhost = null, sipEvents = null, log = () => {} }) {
  const sipCalls = new SipCalls(sipEvents);
  // The application's own token: what the application sends with its calls.
  const token = `app${crypto.randomBytes(8).toString('hex')}`;
  // What the application keeps of each gateway, made when it first looks at one.
  const apps = new Map();
  function appOf(service) {
    if (!apps.has(service)) {
      apps.set(service, {
        service,
        hostConsole: new HostConsole({ root: service.root, pbxhost }),
        actions: [],
        gateway: { state: null, at: 0, reading: null, error: '' },
        // The nonce in force when the application last ended the video: the gateway drops it
        // then, while the service learns of a new one only when the gateway asks for it.
        endedNonce: null,
      });
    }
    return apps.get(service);
  }

  // The gateway's cloud state, as the host's key-value store holds it; read at most once a second.
  function refreshGatewayState({ gateway, hostConsole }) {
    if (gateway.reading || Date.now() - gateway.at < STATE_READ_EVERY_MS) return gateway.reading;
    gateway.reading = hostConsole.exec('database get mgmt dwlbrk_state').then((r) => {
      const m = /^Value: (-?[0-9]+)\s*$/m.exec(r.stdout);
      gateway.state = r.code === 0 && m ? Number(m[1]) : null;
      gateway.error = gateway.state === null ? (r.stderr || r.stdout).trim().slice(0, 200) : '';
      gateway.at = Date.now();
      gateway.reading = null;
    });
    return gateway.reading;
  }

  function view({ service, gateway, hostConsole, actions, endedNonce }) {
    const s = service.session;
    const r = service.record;
    const requests = r.requests;
    const last = requests.length ? requests[requests.length - 1] : null;
    const held = s.pictureData;
    const pictures = s.imageList.filter((p) => p && typeof p.id === 'string').map((p) => {
      const rec = s.held.get(p.id);
      return {
        id: p.id,
        name: typeof p.name === 'string' ? p.name : '',
        number: typeof p.number === 'string' ? p.number : '',
        time: typeof p.time === 'string' ? p.time : '',
        held: held.has(p.id),
        jpeg: rec ? rec.jpeg === true : false,
        size: rec ? rec.size : 0,
        matches: rec && 'matches' in rec ? rec.matches : null,
      };
    });
    const frame = s.lastFrame;
    const state = gateway.state;
    return {
      service: {
        udid: s.udid,
        loggedIn: s.sts !== null,
        logins: s.logins,
        requests: service.counts.requests,
        lastRequest: last ? { time: last.time, path: last.path, statuscode: last.statuscode } : null,
      },
      gateway: {
        console: hostConsole.program() !== null,
        state,
        stateName: state === null ? null : (STATE_NAMES[state] || 'unknown'),
        error: gateway.error,
      },
      doors: r.doors.filter((d) => d && typeof d === 'object').map((d) => ({
        id: typeof d.id === 'number' ? d.id : null,
        name: typeof d.name === 'string' ? d.name : '',
        number: typeof d.number === 'string' ? d.number : '',
        hasAudio: d.hasAudio === true,
        hasVideo: d.hasVideo === true,
      })),
      pictures,
      video: {
        on: s.nonceLast !== null && s.nonceLast !== endedNonce,
        frames: service.counts.frames,
        framesOk: service.counts.framesOk,
        last: frame ? { seq: frame.seq, time: frame.time, nonce: frame.nonce, size: frame.data.length } : null,
        // The camera view the gateway was last told to move to.
        position: r.positions.length ? r.positions[r.positions.length - 1] : null,
      },
      openings: r.proofs.slice(-KEEP_OPENINGS).reverse().map((p) => ({ time: p.time || null, kind: p.kind, ok: p.ok === true })),
      actions: actions.slice().reverse(),
      sipCalls: service === fleet.services[0] && sipEvents ? sipCalls.list() : null,
      gateways: fleet.single ? null : fleet.services.map((g) => ({
        selector: g.session.udid !== null && fleet.byUdid(g.session.udid) === g ? g.session.udid : `#${g.index}`,
        udid: g.session.udid,
        loggedIn: g.session.sts !== null,
        selected: g === service,
      })),
    };
  }

  // The dialplan call of an action, or { error } naming what is wrong with the request.
  function dialplanCall(msg, service) {
    if (!msg || typeof msg !== 'object' || Array.isArray(msg)) return { error: 'expected a JSON object' };
    const action = typeof msg.action === 'string' ? msg.action : '';
    if (!Object.prototype.hasOwnProperty.call(ACTIONS, action)) return { error: `unknown action (one of ${Object.keys(ACTIONS).join(', ')})` };
    const a = ACTIONS[action];
    let detail = '';
    if (a.param) {
      const v = msg[a.param];
      const text = typeof v === 'number' ? String(v) : v;
      if (typeof text !== 'string' || !a.pattern.test(text)) return { error: `${a.param} does not have the expected form` };
      if (action === 'deleteimage' && !service.session.imageList.some((p) => p && p.id === text)) {
        return { error: 'no such picture in the gateway\'s list' };
      }
      detail = text;
    }
    const pieces = [action, token, CALLER];
    if (!pieces.every((p) => ARG_PIECE.test(p))) return { error: 'refused' };
    // The real PBX has no "dialplan exec": there the application runs on a local channel of the
    // context dwl-exec (the dialplan of the test and demo roots), and nothing is printed.
    return { action, detail, command: `dialplan exec dwellobroker ${pieces.join(',')}`,
      originate: `channel originate Local/1@dwl-exec application dwellobroker ${pieces.join(',')}` };
  }

  async function action(req, res, body, g) {
    const { service, hostConsole, actions } = g;
    if (!isJson(req)) return sendJson(res, 415, { error: 'send the action as application/json' });
    if (body.length > MAX_ACTION_BODY) return sendJson(res, 413, { error: 'body too large' });
    let msg;
    try {
      msg = JSON.parse(body.toString('utf8'));
    } catch {
      return sendJson(res, 400, { error: 'body is not valid JSON' });
    }
    const call = dialplanCall(msg, service);
    if (call.error) return sendJson(res, 400, { error: call.error });
    // The answer the application expects to its call.
    if (call.action === 'deleteimage') service.appChoice.deleteImage = call.detail;
    if (call.action === 'setimageposition') service.appChoice.imagePos = Number(call.detail);
    const run = hostConsole.queue(call.command);
    if (!run) return sendJson(res, 429, { error: 'too many calls waiting for the gateway' });
    let r = await run;
    let ok = r.code === 0 && /^dwellobroker returned /m.test(r.stdout);
    if (!ok && r.code === 0 && /^No such command 'dialplan exec/.test(r.stdout)) {
      const again = hostConsole.queue(call.originate);
      if (!again) return sendJson(res, 429, { error: 'too many calls waiting for the gateway' });
      r = await again;
      ok = r.code === 0 && r.stdout.trim() === '';
      if (ok) r = { ...r, stdout: 'placed on a local channel' };
    }
    const output = (r.stdout || r.stderr).trim().slice(0, 500);
    const entry = { time: new Date().toISOString(), action: call.action, label: ACTIONS[call.action].label, detail: call.detail, ok, output };
    if (ok && call.action === 'endcall') g.endedNonce = service.session.nonceLast;
    actions.push(entry);
    if (actions.length > KEEP_ACTIONS) actions.shift();
    log(`app: ${call.action}${call.detail ? ` ${call.detail}` : ''}: ${output}`);
    return sendJson(res, ok ? 200 : 502, entry);
  }

  // Handles a request under /_sim/app; body is the request body already read.
  async function handle(req, res, pathname, body) {
    const host = ownHost(req);
    if (!host) return sendJson(res, 421, { error: 'this service answers only to its loopback address' });
    const selector = new URL(req.url, 'http://x').searchParams.get('gateway');
    const service = selector === null ? fleet.services[0] : fleet.select(selector);
    if (!service) return sendJson(res, 404, { error: 'no such gateway' });
    const g = appOf(service);
    if (pathname === '/_sim/app') {
      res.writeHead(308, { ...SECURITY_HEADERS, Location: `/_sim/app/${new URL(req.url, 'http://x').search}`, 'Content-Length': 0 });
      return res.end();
    }
    if (pathname === '/_sim/app/action') {
      if (req.method !== 'POST') return sendJson(res, 405, { error: 'use POST' });
      if (!sameOrigin(req, host)) return sendJson(res, 403, { error: 'actions are taken only from the application\'s own page' });
      return action(req, res, body, g);
    }
    if (req.method !== 'GET') return sendJson(res, 405, { error: 'use GET' });
    if (Object.prototype.hasOwnProperty.call(FILES, pathname)) {
      const [file, type] = FILES[pathname];
      return send(res, 200, type, fs.readFileSync(path.join(PAGE_DIR, file)));
    }
    if (pathname === '/_sim/app/view') {
      await refreshGatewayState(g);
      return sendJson(res, 200, view(g));
    }
    if (pathname === '/_sim/app/picture') {
      const id = new URL(req.url, 'http://x').searchParams.get('id');
      const data = id === null ? undefined : service.session.pictureData.get(id);
      if (!data) return sendJson(res, 404, { error: 'no such picture' });
      return send(res, 200, 'image/jpeg', data);
    }
    if (pathname === '/_sim/app/frame') {
      const frame = service.session.lastFrame;
      if (!frame) return sendJson(res, 404, { error: 'no frame yet' });
      return send(res, 200, 'image/jpeg', frame.data);
    }
    return sendJson(res, 404, { error: 'unknown path of the application\'s view' });
  }

  return { handle, dialplanCall, token };
}

module.exports = { createAppView, ACTIONS };
