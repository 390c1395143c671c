// A fleet of gateways against one service, through an outage. Not a test: scripts/bench fleet
// runs it and prints the figures.
//
//   node tests/bench/fleet.mjs [--gateways N] [--outage S] [--out DIR]
//
// N hosts with the module (default 100), each in its own root with its own identifier, secrets and
// door list, and its own door controller on its signal pipe, against one emulator that knows every
// root. Once all are logged in:
//   1. the cost of the service per request: gateway 0 opening its door back to back, alone, and
//      again while every gateway opens its door every few seconds;
//   2. the outage: the service refuses connections for S seconds (default 60). At the cut every
//      gateway sets out to log in again at once (the operator's relogin on all of them: the
//      worst case for the backoff, every retry course starting in the same second), and the
//      application tries each door every few seconds through the outage and the recovery.
// It records per second the logins the service sees and prints the peak and the spread after the
// return, the time until every gateway is logged in again, the openings tried, proven and released,
// and the memory and CPU of the fleet. It writes the logins per second as DIR/fleet_logins.dat,
// the plot DIR/fleet_logins.png (gnuplot, its script DIR/fleet_logins.gp) and the figures
// DIR/fleet.json.
//
// Fails on a lost proven opening (the service proved it right, the door stayed shut), a wrong
// proof accepted (a release without a proof the service made right), a gateway that is not
// logged in again within the backoff's ceiling of the service's return, or a login storm: more
// gateways back within one second than the backoff's drawn waits bring in 1 of 1000 fleets.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

import { BUILD_DIR, SOURCE_DIR, makeRoot, openSignalFifo, startEmulator } from '../e2e/lib/world.mjs';
import { consoleCommand, freePort, startHost, writeConfig } from '../e2e/lib/host.mjs';

// The login backoff's longest wait, and the time a login and its follow-ups may take beyond it.
const CEILING_MS = 120000;
const BACK_WITHIN_MS = CEILING_MS + 30000;
// The backoff of the login retries: the n-th wait in a row is drawn evenly from LEAST_WAIT_MS to
// min(2^n s, CEILING_MS), and a retry that fell due is taken at the module's next command run,
// one every WATCHER_MS.
const LEAST_WAIT_MS = 500;
const WATCHER_MS = 1000;
// The share of fleets, under the backoff's waits, that may bring more gateways back in one
// second than the bound.
const STORM_QUANTILE = 0.999;
// How often the application tries each door, and how long the service has to answer an opening.
const OPEN_EVERY_MS = 5000;
const RELEASE_WAIT_MS = 15000;
const START_BATCH = 10;
const PACE_MS = 250;
// How long the application goes on trying the doors once every gateway is back.
const AFTER_BACK_MS = 20000;

function parse(argv) {
  const o = { gateways: 100, outage: 60, out: path.join(BUILD_DIR, 'artefacts') };
  for (let i = 0; i < argv.length; i += 2) {
    const k = argv[i];
    const v = argv[i + 1];
    if (k === '--out' && v) o.out = path.resolve(v);
    else if ((k === '--gateways' || k === '--outage') && /^[0-9]+$/.test(v || '') && Number(v) >= 1) o[k.slice(2)] = Number(v);
    else throw new Error(`usage: fleet.mjs [--gateways N] [--outage S] [--out DIR] (at ${k})`);
  }
  if (o.outage > 3600) throw new Error('--outage is at most 3600 s');
  return o;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const pct = (sorted, p) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))] : null);
const sortNum = (list) => list.slice().sort((a, b) => a - b);
const fmt = (ms) => (ms === null ? '-' : `${(ms / 1000).toFixed(1)} s`);

// CPU seconds (user + system) and resident memory of a process, from /proc.
function usage(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    const tick = 100; // USER_HZ on Linux
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    const rss = Number((/^VmRSS:\s+(\d+) kB/m.exec(status) || [0, 0])[1]);
    return { cpu: (Number(f[11]) + Number(f[12])) / tick, rssKb: rss };
  } catch {
    return { cpu: 0, rssKb: 0 };
  }
}

// The gateway's own door list: the demo database with its doors named after the gateway, and the
// garage door only on every other gateway.
function makeDoors(root, i) {
  execFileSync(path.join(SOURCE_DIR, 'sim', 'devdb', 'make-demo-db'), [root]);
  execFileSync('sqlite3', [path.join(root, 'data', 'mgnt.db'),
    `UPDATE tbl_dwellodev2 SET name = name || ' ${i}';${i % 2 ? ' DELETE FROM tbl_dwellodev2 WHERE ID = 2;' : ''}`]);
}

function portOpen(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

// The most gateways whose first login after the return falls within one second (any second).
// times: each gateway's first login, in ms, sorted.
function busiestSecond(times) {
  let best = 0;
  for (let i = 0, j = 0; j < times.length; j++) {
    while (times[j] - times[i] >= 1000) i++;
    best = Math.max(best, j - i + 1);
  }
  return best;
}

// The bound of a login storm, from the backoff's drawn waits: many fleets of N gateways whose
// retry courses start together at the cut, each wait drawn as the module draws it and each retry
// taken at the gateway's next command run (its own phase); a gateway is back at its first retry
// at or after the return, OUTAGE_MS after the cut. The busiest second's count that only 1 in
// 1000 of these fleets passes.
function stormBound(n, outageMs, fleets = 4000) {
  const peaks = [];
  for (let f = 0; f < fleets; f++) {
    const back = [];
    for (let g = 0; g < n; g++) {
      const phase = Math.random() * WATCHER_MS;
      let t = 0;
      for (let k = 1; t < outageMs; k++) {
        const ceiling = Math.min(2 ** k * 1000, CEILING_MS);
        const due = t + LEAST_WAIT_MS + Math.random() * (ceiling - LEAST_WAIT_MS);
        t = due + ((((phase - due) % WATCHER_MS) + WATCHER_MS) % WATCHER_MS);
      }
      back.push(t);
    }
    peaks.push(busiestSecond(sortNum(back)));
  }
  return sortNum(peaks)[Math.floor(fleets * STORM_QUANTILE)];
}

async function startFleet(o) {
  const gateways = [];
  for (let i = 0; i < o.gateways; i++) {
    const root = makeRoot();
    makeDoors(root, i);
    gateways.push({ i, root, udid: String(3000000000 + i), opens: [], seq: 0, busy: false });
  }
  const emu = await startEmulator(gateways.map((g) => g.root));
  for (const g of gateways) {
    g.signals = openSignalFifo(g.root);
    const mgr = await freePort();
    writeConfig(g.root, 'dwlbroker.conf', `[cloud]\nenable = yes\nsrv_url = ${emu.baseUrl}\nuid = ${g.udid}\n` +
      `phase = 4\nvaltm = 60\nmgr_user = mgr\nmgr_secret = pondwake\nmgr_port = ${mgr}\n`);
    writeConfig(g.root, 'pbxhost.conf', `[manager]\nport = ${mgr}\nuser = mgr\nsecret = pondwake\n\n` +
      `[sip]\nregistered = yes\n\n[siblings]\nrfpi = 00092${String(10000000 + g.i)}\n`);
    writeConfig(g.root, 'sip.conf', '[general]\ncontext = default\n');
  }
  for (let b = 0; b < gateways.length; b += START_BATCH) {
    await Promise.all(gateways.slice(b, b + START_BATCH).map(async (g) => {
      g.host = await startHost(g.root, { modules: ['app_dwlbroker'], readyTimeoutMs: 60000 });
    }));
  }
  return { emu, gateways };
}

const releasesOf = (g, from = 0) => g.signals.signals.filter((s) => s.signal === 'DWELLO_DOOR_RELEASE' && Date.parse(s.time) >= from).length;

// One opening from the application: the dialplan call, then (wait) the release awaited, bounded.
// Resolves to its record { t, answer, released, ms }. Whether an opening was proven and released
// is counted at the end, from the service's proofs and the door controller's signals.
async function open(g, phase, { wait = false } = {}) {
  const rec = { t: Date.now(), phase, answer: '', released: false, ms: null };
  g.opens.push(rec);
  const before = releasesOf(g);
  try {
    rec.answer = (await consoleCommand(g.root, `dialplan exec dwellobroker opendoor,fleet${g.i}n${g.seq++},bench`)).trim();
  } catch (e) {
    rec.answer = e.message;
    return rec;
  }
  if (!wait) return rec;
  const until = Date.now() + RELEASE_WAIT_MS;
  while (Date.now() < until) {
    if (releasesOf(g) > before) {
      rec.released = true;
      rec.ms = Date.now() - rec.t;
      break;
    }
    await sleep(5);
  }
  return rec;
}

// Every gateway tries its door every OPEN_EVERY_MS (each at its own phase) until stop() is called.
function openingsLoop(gateways, phaseOf) {
  let running = true;
  const loops = gateways.map(async (g) => {
    await sleep(Math.random() * OPEN_EVERY_MS);
    while (running) {
      const started = Date.now();
      await open(g, phaseOf());
      await sleep(Math.max(0, OPEN_EVERY_MS - (Date.now() - started)));
    }
  });
  return async () => {
    running = false;
    await Promise.all(loops);
  };
}

async function waitFor(fn, timeoutMs, what) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > until) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(500);
  }
}

// Gateway 0 opening its door COUNT times, one every PACE_MS; the service's cost over every request
// it served meanwhile.
async function costRun(emu, g, count) {
  const since = (await emu.state({ summary: true })).cost.requests;
  const ms = [];
  for (let k = 0; k < count; k++) {
    const started = Date.now();
    const r = await open(g, 'cost', { wait: true });
    if (r.released) ms.push(r.ms);
    await sleep(Math.max(0, PACE_MS - (Date.now() - started)));
  }
  const s = await emu.state({ summary: true, costSince: since });
  return { opening: sortNum(ms), cost: s.cost };
}

function plot(o, dat, png, returnAt) {
  const script = [
    'set terminal png size 1000,460 font ",10"',
    `set output '${png.replace(/'/g, '')}'`,
    `set title "${o.gateways} gateways, ${o.outage} s outage: logins per second the service sees"`,
    'set xlabel "seconds after the cut"',
    'set ylabel "logins per second"',
    'set grid ytics',
    'set key outside bottom center horizontal',
    'set y2label "logins taken since the return"',
    'set y2tics',
    'set ytics nomirror',
    `set y2range [0:${o.gateways * 1.05}]`,
    'set style fill solid 0.6 noborder',
    'set boxwidth 0.9',
    `set arrow from 0, graph 0 to 0, graph 1 nohead lc rgb "#c03030" dt 2`,
    `set arrow from ${returnAt.toFixed(1)}, graph 0 to ${returnAt.toFixed(1)}, graph 1 nohead lc rgb "#208040" dt 2`,
    'set label "cut" at 1, graph 0.95 tc rgb "#c03030"',
    `set label "service back" at ${(returnAt + 1).toFixed(1)}, graph 0.88 tc rgb "#208040"`,
    'set xrange [-5:*]',
    'set yrange [0:*]',
    `plot '${dat.replace(/'/g, '')}' using 1:2 with boxes lc rgb "#5080c0" title "logins seen per second", ` +
      `'' using 1:($3 > 0 ? $3 : 1/0) with points pt 7 ps 0.6 lc rgb "#204060" title "logins taken per second", ` +
      `'' using 1:4 axes x1y2 with steps lw 2 lc rgb "#208040" title "taken since the return (right axis)"`,
  ].join('\n');
  // Kept beside the plot, so that it can be drawn again from the data: gnuplot FILE.
  const gp = png.replace(/\.png$/, '.gp');
  fs.writeFileSync(gp, `${script}\n`);
  execFileSync('gnuplot', [gp]);
}

async function main() {
  const o = parse(process.argv.slice(2));
  fs.mkdirSync(o.out, { recursive: true });
  console.log(`fleet: ${o.gateways} gateways, a ${o.outage} s outage (load ${fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')})`);
  const t0 = Date.now();
  const { emu, gateways } = await startFleet(o);
  const failures = [];
  const report = { gateways: o.gateways, outageS: o.outage };
  try {
    await waitFor(async () => {
      const s = await emu.state({ summary: true });
      return s.loggedIn === o.gateways && s.gateways.every((g) => g.doorLists > 0);
    }, 180000, 'every gateway logged in with its door list');
    console.log(`all ${o.gateways} logged in with their door lists after ${fmt(Date.now() - t0)}`);
    const mem = () => gateways.map((g) => usage(g.host.pid));
    const idle = mem();

    // 1. The service's cost per request, alone and under the fleet's background traffic.
    const alone = await costRun(emu, gateways[0], 30);
    const stopBackground = openingsLoop(gateways.slice(1), () => 'background');
    await sleep(OPEN_EVERY_MS);
    const busy = await costRun(emu, gateways[0], 30);
    await stopBackground();
    const bgOpens = gateways.slice(1).flatMap((g) => g.opens.filter((r) => r.phase === 'background'));
    report.cost = { alone, busy, backgroundOpenings: bgOpens.length, backgroundReleased: bgOpens.filter((r) => r.released).length };
    const line = (name, r) => console.log(`${name}: service ${r.cost.us.p50} µs median, ${r.cost.us.p99} µs p99 per request ` +
      `(${r.cost.measured} requests); door opening of gateway 0 ${pct(r.opening, 50)} ms median, ${pct(r.opening, 90)} ms p90`);
    line('alone          ', alone);
    line('with the fleet ', busy);

    // 2. The outage.
    await sleep(2000);
    const before = (await emu.state({ summary: true })).gateways.map((g) => g.logins);
    const use0 = mem();
    const emu0 = usage(emu.proc.pid);
    await emu.outage(o.outage);
    const cutAt = Date.now();
    await waitFor(async () => !(await portOpen(emu.port)), 5000, 'the port closed');
    let phase = 'outage';
    const stopOpenings = openingsLoop(gateways, () => phase);
    await Promise.all(gateways.map((g) => consoleCommand(g.root, 'dwlbroker relogin').catch(() => '')));
    // The moment of the return, closely: a gateway's login may follow it within milliseconds.
    await sleep(Math.max(0, o.outage * 1000 - (Date.now() - cutAt) - 500));
    const giveUp = Date.now() + 30000;
    while (!(await portOpen(emu.port))) {
      if (Date.now() > giveUp) throw new Error('the service did not come back');
      await sleep(10);
    }
    const backAt = Date.now();
    phase = 'recovery';
    // A few answers with a wrong proof, to whichever gateways open next: none may release.
    await emu.script('/confirmOpenDoor', Array.from({ length: 5 }, () => ({ wrongproof: true })), { append: true });
    console.log(`cut for ${fmt(backAt - cutAt)}; waiting for every gateway to log in again`);
    let allBackAt = null;
    try {
      await waitFor(async () => {
        const s = await emu.state({ summary: true });
        return s.gateways.every((g, k) => g.logins > before[k]);
      }, BACK_WITHIN_MS, `every gateway logged in again within ${BACK_WITHIN_MS / 1000} s of the return`);
      allBackAt = Date.now();
    } catch (e) {
      failures.push(e.message);
    }
    await sleep(AFTER_BACK_MS);
    await stopOpenings();
    await sleep(RELEASE_WAIT_MS);
    const use1 = mem();
    const emu1 = usage(emu.proc.pid);

    // Logins per second, relative to the cut.
    const sum = await emu.state({ summary: true });
    const cutSec = cutAt / 1000;
    const perSecond = new Map(sum.loginsPerSecond.map((r) => [r.second, r]));
    const rows = [];
    for (let sec = Math.floor(cutSec) - 5; sec <= Math.floor(Date.now() / 1000); sec++) {
      rows.push(perSecond.get(sec) || { second: sec, seen: 0, taken: 0 });
    }
    const dat = path.join(o.out, 'fleet_logins.dat');
    let back = 0;
    fs.writeFileSync(dat, `# second after the cut, logins seen, logins taken, logins taken since the return\n${
      rows.map((r) => {
        if (r.second >= Math.floor(backAt / 1000)) back += r.taken;
        return `${(r.second - cutSec + 0.5).toFixed(1)} ${r.seen} ${r.taken} ${back}`;
      }).join('\n')}\n`);
    const after = rows.filter((r) => r.second >= Math.floor(backAt / 1000));
    const peak = after.reduce((m, r) => (r.seen > m.seen ? r : m), { seen: 0, second: 0 });
    const loginTimes = [];
    for (const r of after) for (let k = 0; k < r.taken; k++) loginTimes.push((r.second + 0.5) * 1000 - backAt);
    // Every gateway's first login taken after the return.
    const firstBack = [];
    for (const g of gateways) {
      const s = await emu.state({ gateway: `#${g.i}`, tail: 400 });
      const t = s.requests.filter((q) => q.path === '/login' && q.statuscode === 0 && Date.parse(q.time) >= backAt).map((q) => Date.parse(q.time));
      if (t.length) firstBack.push(Math.min(...t) - backAt);
      g.state = s;
    }
    const fb = sortNum(firstBack);
    const storm = { busiestSecond: busiestSecond(fb), bound: stormBound(o.gateways, backAt - cutAt) };
    if (storm.busiestSecond > storm.bound) {
      failures.push(`login storm: ${storm.busiestSecond} of ${o.gateways} gateways logged in again within one second ` +
        `after the return; the backoff's drawn waits bring at most ${storm.bound} in 1 of ${Math.round(1 / (1 - STORM_QUANTILE))} ` +
        `fleets (retries due before their wait is over?)`);
    }
    report.logins = {
      storm,
      peakPerSecond: peak.seen, peakAtS: peak.second ? peak.second - backAt / 1000 : null,
      seenAfterReturn: after.reduce((n, r) => n + r.seen, 0), takenAfterReturn: after.reduce((n, r) => n + r.taken, 0),
      secondsWithLogins: after.filter((r) => r.seen > 0).length,
      firstBackMs: { min: fb[0] ?? null, p50: pct(fb, 50), p90: pct(fb, 90), max: fb[fb.length - 1] ?? null },
      allBackMs: allBackAt === null ? null : (fb[fb.length - 1] ?? null),
    };
    // Openings: tried, proven by the service (right proof delivered), released by the door.
    const opens = gateways.flatMap((g) => g.opens);
    const tried = (p) => opens.filter((r) => r.phase === p);
    const releasedIn = (from, to) => gateways.reduce((n, g) => n + releasesOf(g, from) - releasesOf(g, to), 0);
    let provenAll = 0;
    let releasedAll = 0;
    let provenRecovery = 0;
    let wrongProofs = 0;
    for (const g of gateways) {
      const proofs = g.state.proofs.filter((p) => p.kind === 'door');
      const ok = proofs.filter((p) => p.ok).length;
      const rel = releasesOf(g);
      provenAll += ok;
      releasedAll += rel;
      wrongProofs += proofs.filter((p) => !p.ok).length;
      provenRecovery += proofs.filter((p) => p.ok && Date.parse(p.time) >= backAt).length;
      if (g.state.counts.proofs > proofs.length) failures.push(`gateway ${g.i}: the service's proof record overflowed`);
      if (rel < ok) failures.push(`gateway ${g.i}: ${ok - rel} proven opening(s) lost (${ok} proven, ${rel} released)`);
      if (rel > ok) failures.push(`gateway ${g.i}: ${rel - ok} release(s) without a right proof (wrong proof accepted)`);
    }
    report.openings = {
      outage: { tried: tried('outage').length, released: releasedIn(cutAt, backAt) },
      recovery: { tried: tried('recovery').length, proven: provenRecovery, released: releasedIn(backAt, Infinity) },
      whole: { proven: provenAll, released: releasedAll, wrongProofsAnswered: wrongProofs },
    };
    const cpu = use1.reduce((n, u, k) => n + u.cpu - use0[k].cpu, 0);
    const window = (Date.now() - cutAt) / 1000;
    const rss = use1.map((u) => u.rssKb);
    report.resources = {
      hostsRssMb: { total: rss.reduce((a, b) => a + b, 0) / 1024, mean: rss.reduce((a, b) => a + b, 0) / 1024 / rss.length,
        max: Math.max(...rss) / 1024, idleTotal: idle.reduce((n, u) => n + u.rssKb, 0) / 1024 },
      hostsCpuS: cpu, windowS: window, hostsCores: cpu / window,
      emulator: { rssMb: emu1.rssKb / 1024, cpuS: emu1.cpu - emu0.cpu },
    };
    const png = path.join(o.out, 'fleet_logins.png');
    try {
      plot(o, dat, png, (backAt - cutAt) / 1000);
      report.plot = png;
    } catch (e) {
      console.log(`no plot: ${e.message}`);
    }
    fs.writeFileSync(path.join(o.out, 'fleet.json'), `${JSON.stringify(report, null, 2)}\n`);

    const L = report.logins;
    console.log(`logins after the return: ${L.seenAfterReturn} seen, ${L.takenAfterReturn} taken, in ${L.secondsWithLogins} seconds; ` +
      `peak ${L.peakPerSecond}/s at +${L.peakAtS === null ? '-' : Math.max(0, L.peakAtS).toFixed(0)} s`);
    console.log(`each gateway's first login after the return: first +${fmt(L.firstBackMs.min)}, half by +${fmt(L.firstBackMs.p50)}, ` +
      `90 % by +${fmt(L.firstBackMs.p90)}, all by +${fmt(L.firstBackMs.max)} (${fb.length} of ${o.gateways})`);
    console.log(`busiest second after the return: ${L.storm.busiestSecond} gateways back (bound from the backoff's waits: ` +
      `${L.storm.bound}, passed by 1 in ${Math.round(1 / (1 - STORM_QUANTILE))} fleets)`);
    const op = report.openings;
    console.log(`openings in the outage: ${op.outage.tried} tried, ${op.outage.released} released; in the recovery: ` +
      `${op.recovery.tried} tried, ${op.recovery.proven} proven, ${op.recovery.released} released`);
    console.log(`whole run: ${op.whole.proven} proven, ${op.whole.released} released, ${op.whole.wrongProofsAnswered} wrong proofs answered`);
    const R = report.resources;
    console.log(`fleet memory: ${R.hostsRssMb.total.toFixed(0)} MB resident (${R.hostsRssMb.mean.toFixed(1)} MB a host, at most ` +
      `${R.hostsRssMb.max.toFixed(1)}); CPU ${R.hostsCpuS.toFixed(1)} s over ${R.windowS.toFixed(0)} s (${R.hostsCores.toFixed(2)} cores); ` +
      `emulator ${R.emulator.rssMb.toFixed(0)} MB, ${R.emulator.cpuS.toFixed(1)} s CPU`);
    if (report.plot) console.log(`plot: ${report.plot}`);
  } finally {
    for (let b = 0; b < gateways.length; b += START_BATCH) {
      await Promise.all(gateways.slice(b, b + START_BATCH).map((g) => (g.host ? g.host.stop().catch(() => {}) : null)));
    }
    for (const g of gateways) g.signals?.close();
    await emu.stop();
  }
  if (failures.length) {
    console.log(`fleet: FAILED\n  ${failures.join('\n  ')}`);
    process.exit(1);
  }
  console.log('fleet: passed');
}

main().catch((e) => {
  console.error(`fleet: ${e.stack || e}`);
  process.exit(1);
});
