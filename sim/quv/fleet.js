'use strict';
// The gateways the service serves: one Service (service.js) per gateway root, each with its own
// secrets, session, TANs, nonces, pictures and record, and the rules that tell which gateway a
// request comes from. A fleet of one is exactly the single gateway of old: every request goes to
// it, whatever it carries.
//
// With several gateways a request is taken to the gateway whose secret it carries:
//   - the short-term secret issued to a gateway at its last login (every JSON path but /login);
//   - the long-term secret of a gateway's root (/login); the gateway that last logged in with the
//     request's udid is tried first, so a login reads one secret file, not every root's;
//   - a frame upload carries no secret header: its "udid" part names the gateway, and only that
//     gateway's short-term secret can make its signature good.
// A request that carries no gateway's secret is recorded apart ("stray", with the udid it claims)
// and answered as the service answers a stranger; it touches no gateway's session. A login with
// a udid that another gateway holds is refused (-3), so no gateway can take over another's
// identifier and with it the verdicts on the other's frames.
//
// The fleet also counts the logins it sees per second (every /login request, and those the
// gateway took), and how long the service took over each request.

const { Service } = require('./service');
const { parseMultipart } = require('./multipart');

// Seconds of login counts kept, and request costs kept for the figures.
const KEEP_SECONDS = 3 * 3600;
const KEEP_COSTS = 20000;

// The udid a JSON body names, as the gateway writes it (first key); null when none is seen. Only a
// hint for which gateway to try first: the gateway's secret decides.
function udidHint(body) {
  const m = /"udid"\s*:\s*"([^"\\]{1,64})"/.exec(body.subarray(0, 256).toString('latin1'));
  return m ? m[1] : null;
}

function percentile(sorted, p) {
  if (sorted.length === 0) return null;
  return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))];
}

class Fleet {
  constructor({ roots, iv }) {
    if (!Array.isArray(roots) || roots.length === 0) throw new Error('a fleet needs at least one gateway root');
    this.services = roots.map((root, index) => new Service({ root, iv, index }));
    // Requests that no gateway sent; with one gateway they are that gateway's.
    this.stray = this.services.length === 1 ? this.services[0] : new Service({ root: null, iv, index: -1 });
    this.resetFigures();
  }

  get single() {
    return this.services.length === 1;
  }

  resetFigures() {
    this.loginSeconds = new Map(); // epoch second -> { seen, taken }
    this.costs = [];               // microseconds the service spent on a request (handle + answer built)
    this.costCount = 0;
  }

  resetRecord() {
    for (const s of this.all()) s.resetRecord();
    this.resetFigures();
  }

  resetSession() {
    for (const s of this.all()) s.resetSession();
  }

  all() {
    return this.single ? this.services : [...this.services, this.stray];
  }

  // The gateway of a selector: a udid it logged in with, or "#N", its place in the list of roots
  // (from 0). null when there is none.
  select(selector) {
    if (typeof selector !== 'string') return null;
    const m = /^#([0-9]{1,6})$/.exec(selector);
    if (m) return this.services[Number(m[1])] || null;
    return this.byUdid(selector);
  }

  byUdid(udid) {
    if (udid === null) return null;
    return this.services.find((s) => s.session.udid === udid) || null;
  }

  // The gateway that sent req, and what the fleet tells it about the request.
  route(req) {
    if (this.single) return { service: this.services[0] };
    if (req.path === '/pushImage') {
      let parts;
      try {
        parts = parseMultipart(req.body, req.headers['content-type']);
      } catch {
        return { service: this.stray }; // the service records why the form is bad
      }
      const udid = parts.find((p) => p.name === 'udid');
      const service = udid ? this.byUdid(udid.data.toString('utf8')) : null;
      return { service: service || this.stray, parts };
    }
    const auth = typeof req.headers.authorization === 'string' ? req.headers.authorization.trim() : '';
    const hint = udidHint(req.body);
    if (auth !== '') {
      if (req.path === '/login') {
        const first = this.byUdid(hint);
        const owner = first && first.authOf(req.headers) === 'lts' ? first
          : this.services.find((s) => s !== first && s.authOf(req.headers) === 'lts');
        if (owner) {
          const holder = this.byUdid(hint);
          return { service: owner, udidTaken: holder !== null && holder !== owner };
        }
      } else {
        const owner = this.services.find((s) => s.session.sts !== null && s.session.stsText === auth);
        if (owner) return { service: owner };
      }
    }
    return { service: this.stray };
  }

  // Handles one REST request (as Service.handle), counting the logins and the service's time.
  handle(req) {
    const started = process.hrtime.bigint();
    const { service, parts, udidTaken } = this.route(req);
    const result = service.handle({ ...req, parts, udidTaken });
    const commit = result.commit;
    result.commit = (seen) => {
      const before = service.session.logins;
      commit(seen);
      if (req.path === '/login' && service.session.logins > before) this.countLogin('taken');
    };
    if (req.path === '/login') this.countLogin('seen');
    result.service = service;
    result.started = started;
    return result;
  }

  // The time the service spent on a request, from its start in handle() until its answer was
  // built (scripted stalls and the network not counted).
  costDone(result) {
    const us = Number(process.hrtime.bigint() - result.started) / 1000;
    this.costCount++;
    this.costs.push(us);
    if (this.costs.length > KEEP_COSTS) this.costs.splice(0, this.costs.length - KEEP_COSTS);
  }

  countLogin(what) {
    const second = Math.floor(Date.now() / 1000);
    let c = this.loginSeconds.get(second);
    if (!c) {
      c = { seen: 0, taken: 0 };
      this.loginSeconds.set(second, c);
      for (const k of this.loginSeconds.keys()) {
        if (k > second - KEEP_SECONDS) break;
        this.loginSeconds.delete(k);
      }
    }
    c[what]++;
  }

  tlsFailure(reason) {
    // A broken-off handshake names no gateway.
    this.stray.tlsFailure(reason);
  }

  // What every gateway is doing, in short, and the fleet's figures; the cost of the requests
  // from number costSince on (cost.requests of an earlier summary), as far as they are kept.
  summary({ costSince = 0 } = {}) {
    const firstKept = this.costCount - this.costs.length;
    const sorted = this.costs.slice(Math.max(0, costSince - firstKept)).sort((a, b) => a - b);
    const round = (v) => (v === null ? null : Math.round(v));
    const gateways = this.services.map((s) => ({
      index: s.index,
      root: s.root,
      udid: s.session.udid,
      loggedIn: s.session.sts !== null,
      logins: s.session.logins,
      doorLists: s.record.doorLists,
      proofs: { ok: s.record.proofs.filter((p) => p.ok).length, wrong: s.record.proofs.filter((p) => !p.ok).length },
      counts: { ...s.counts },
    }));
    const totals = {};
    for (const g of gateways) for (const [k, v] of Object.entries(g.counts)) totals[k] = (totals[k] || 0) + v;
    return {
      fleet: true,
      gateways,
      loggedIn: gateways.filter((g) => g.loggedIn).length,
      logins: gateways.reduce((n, g) => n + g.logins, 0),
      counts: totals,
      stray: this.single ? null : { counts: { ...this.stray.counts }, requests: this.stray.record.requests.slice(-50) },
      loginsPerSecond: [...this.loginSeconds].map(([second, c]) => ({ second, ...c })),
      cost: {
        requests: this.costCount,
        measured: sorted.length,
        us: { p50: round(percentile(sorted, 50)), p90: round(percentile(sorted, 90)), p99: round(percentile(sorted, 99)),
          max: round(sorted.length ? sorted[sorted.length - 1] : null) },
      },
    };
  }
}

module.exports = { Fleet, udidHint };
