// Soak of a whole gateway: many door openings from the dialplan, then a long run of live frames,
// with the memory of the host process (pbxhost with the module) sampled throughout. Not a test:
// scripts/bench soak runs it and prints the figures.
//
//   node tests/bench/soak.mjs [--doors N] [--frames N] [--scale F] [--rate FPS] [--reloads N] [--bare 1]
//
// Defaults: 10000 openings and 100000 frames, both times F (--scale 0.01 for a short run);
// frames are written at --rate (default 400) frames per second. --reloads N spreads N module
// reloads over the openings (each waits until the gateway is logged in again). Exits non-zero when a signal is
// lost (an opening without its DWELLO_DOOR_RELEASE), a proof is wrong, or the host's memory
// grows by more than the stated bound after the warm-up.
//
// The host is the stand-in, or the real PBX with DWL_E2E_HOST=real (scripts/bench --host real
// soak): there each dialplan call is a local channel of its own ("channel originate"), as on
// the gateway. --bare 1 (real PBX only) is the same PBX without the module, making the same
// calls with the PBX's own NoOp instead of the broker: what the PBX's memory does with only the
// channels, beside what it does with the module.
import fs from 'node:fs';

import { makeRoot, runVsource, waitFor } from '../e2e/lib/world.mjs';
import { startGateway } from '../e2e/lib/gateway.mjs';
import { REAL, consoleCommand, startHost } from '../e2e/lib/host.mjs';

// Growth of the host's resident memory after the warm-up that still counts as flat.
const FLAT_KB = 2048;
const SAMPLE_MS = 250;

function parse(argv) {
  const o = { doors: 10000, frames: 100000, scale: 1, rate: 400, reloads: 0, bare: 0 };
  for (let i = 0; i < argv.length; i++) {
    const v = Number(argv[i + 1]);
    if (!['--doors', '--frames', '--scale', '--rate', '--reloads', '--bare'].includes(argv[i]) || !(v >= 0)) {
      throw new Error(`usage: soak.mjs [--doors N] [--frames N] [--scale F] [--rate FPS] [--reloads N] [--bare 1] (at ${argv[i]})`);
    }
    o[argv[i].slice(2)] = v;
    i++;
  }
  o.doors = Math.round(o.doors * o.scale);
  o.frames = Math.round(o.frames * o.scale);
  if (o.bare && !REAL) throw new Error('--bare is for the real PBX (DWL_E2E_HOST=real)');
  if (o.bare && o.reloads) throw new Error('--reloads needs the module');
  return o;
}

// A gateway's host with the broker, or (bare) the real PBX alone.
async function startSoakHost(o) {
  if (!o.bare) return startGateway({ pictures: 3 });
  const root = makeRoot();
  const host = await startHost(root, { modules: [] });
  return { root, host, stop: () => host.stop() };
}

// One dialplan call of the broker's FUNCTION on a channel of its own (bare: the PBX's NoOp).
// Resolves to the console's answer once the host took the call (the real PBX: once it ended).
async function dialplanCall(gw, o, fn, token) {
  if (o.bare) return (await gw.host.exec('NoOp', `${fn},${token},soak`)).ok ? 'NoOp returned 0' : 'NoOp failed';
  if (REAL) return (await gw.host.exec('dwellobroker', `${fn},${token},soak`)).ok ? 'dwellobroker returned 0' : 'dwellobroker failed';
  return consoleCommand(gw.root, `dialplan exec dwellobroker ${fn},${token},soak`);
}

function memory(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (key) => Number((new RegExp(`^${key}:\\s+(\\d+) kB`, 'm').exec(status) || [0, 0])[1]);
  return { rss: kb('VmRSS'), anon: kb('RssAnon'), threads: Number((/^Threads:\s+(\d+)/m.exec(status) || [0, 0])[1]) };
}

const mb = (kb) => `${(kb / 1024).toFixed(1)} MB`;

async function main() {
  const o = parse(process.argv.slice(2));
  console.log(`soak: ${o.doors} ${o.bare ? 'calls of NoOp (the PBX without the module)' : 'door openings'}, ` +
    `${o.bare ? 0 : o.frames} frames at ${o.rate}/s, in the ${REAL ? 'real PBX' : 'stand-in'}`);
  if (o.bare) o.frames = 0;
  const gw = await startSoakHost(o);
  const pid = gw.host.pid;
  const samples = [];
  let phase = 'start';
  let calls = 0; // dialplan calls of the phase made so far
  const sample = () => {
    try {
      samples.push({ t: Date.now(), phase, calls, ...memory(pid) });
    } catch { /* the host ended */ }
  };
  sample();
  const sampler = setInterval(sample, SAMPLE_MS);
  const token = 'soak0123456789';
  const failures = [];
  const t0 = Date.now();
  try {
    const probe = await dialplanCall(gw, o, 'opendoor', token);
    if (!/(dwellobroker|NoOp) returned/.test(probe)) throw new Error(`the dialplan application does not answer: ${probe.trim()}`);
    if (!o.bare) await gw.doorctl.waitFor('DWELLO_DOOR_RELEASE', { count: 1, timeoutMs: 10000 });

    // Door openings, one after the other: each one waits for its signal before the next (bare:
    // each call of NoOp waits for its end).
    phase = 'doors';
    const doorsStart = Date.now();
    const lines = o.bare ? [] : gw.doorctl.lines;
    const released = () => lines.filter((l) => l.endsWith(' DWELLO_DOOR_RELEASE')).length;
    let lost = 0;
    const reloadEvery = o.reloads > 0 ? Math.max(1, Math.floor(o.doors / (o.reloads + 1))) : 0;
    let reloads = 0;
    let reloadMs = 0;
    for (let i = 1; i <= o.doors; i++, calls++) {
      if (reloadEvery && i % reloadEvery === 0 && reloads < o.reloads) {
        const started = Date.now();
        const before = await gw.emu.state({ tail: 0 });
        await gw.host.rx('module reload app_dwlbroker.so');
        reloads++;
        // The reload's login and its door list, and the gateway logged in, before the next opening.
        await gw.emu.waitState((st) => st.logins > before.logins && st.doorLists > before.doorLists,
          { timeoutMs: 30000, what: `the login and the door list after reload ${reloads}`, tail: 0 });
        await waitFor(async () => (await gw.cloudState()) === 5, { timeoutMs: 30000, what: `cloud state 5 after reload ${reloads}` });
        reloadMs += Date.now() - started;
      }
      const seen = lines.length;
      const answer = await dialplanCall(gw, o, 'opendoor', token);
      if (o.bare) {
        if (!/returned/.test(answer)) lost++;
      } else {
        try {
          // Only door openings happen now: each one is one more line of the door controller.
          await waitFor(() => lines.length > seen, { timeoutMs: 10000, intervalMs: 1, what: `opening ${i}` });
        } catch {
          lost++;
        }
      }
      if (i % 1000 === 0) process.stdout.write(`  ${i} ${o.bare ? 'calls' : 'openings'}, ${mb(memory(pid).rss)}\n`);
    }
    const doorsMs = Date.now() - doorsStart;
    if (o.bare) {
      console.log(`calls: ${o.doors} of NoOp in ${(doorsMs / 1000).toFixed(1)} s (${(doorsMs / Math.max(1, o.doors)).toFixed(2)} ms each); ${lost} failed`);
      if (lost > 0) failures.push(`${lost} calls failed`);
    } else {
      const st = await gw.emu.state({ tail: 0 });
      const proofs = st.counts.proofs;
      const signals = released();
      console.log(`doors: ${o.doors} openings in ${(doorsMs / 1000).toFixed(1)} s (${(doorsMs / Math.max(1, o.doors)).toFixed(2)} ms each); ` +
        `${signals - 1} released after the probe, ${lost} lost; ${proofs} proofs answered` +
        `${reloads ? `; ${reloads} reloads, ${(reloadMs / reloads).toFixed(0)} ms each until logged in again` : ''}`);
      if (lost > 0 || signals !== o.doors + 1) failures.push(`${lost} openings without a signal (${signals} signals for ${o.doors + 1} openings)`);
      const wrong = (await gw.emu.state()).proofs.filter((p) => !p.ok).length;
      if (wrong > 0) failures.push(`${wrong} wrong proofs`);
    }

    // Live frames: video on, the camera writes, video off.
    if (o.frames > 0) {
      phase = 'frames';
      const before = (await gw.emu.state({ tail: 0 })).counts;
      await dialplanCall(gw, o, 'getnonce', token);
      await gw.emu.waitState((s) => s.nonce !== null, { timeoutMs: 10000, what: 'an image nonce', tail: 0 });
      const framesStart = Date.now();
      const v = await runVsource(gw.root, { rate: o.rate, count: o.frames, wait: 10 });
      if (v.code !== 0) failures.push(`the video source failed: ${v.stderr.trim()}`);
      let last = -1;
      let still = 0;
      // Wait until the uploads stop growing for 3 s (the receiver may drop frames when it falls behind).
      while (still < 12) {
        const c = (await gw.emu.state({ tail: 0 })).counts;
        if (c.frames === last) still++; else { still = 0; last = c.frames; }
        await new Promise((r) => setTimeout(r, 250));
      }
      const framesMs = Date.now() - framesStart;
      await dialplanCall(gw, o, 'endcall', token);
      const c = (await gw.emu.state({ tail: 0 })).counts;
      const got = c.frames - before.frames;
      const good = c.framesOk - before.framesOk;
      console.log(`frames: ${o.frames} written at ${o.rate}/s, ${got} uploaded (${good} with a right signature) in ` +
        `${(framesMs / 1000).toFixed(1)} s`);
      if (good !== got) failures.push(`${got - good} frames with a wrong signature`);
      if (got === 0) failures.push('no frame reached the service');
    }
  } catch (e) {
    failures.push(e.message);
  } finally {
    phase = 'end';
    sample();
    clearInterval(sampler);
  }

  // Memory: the first tenth of each phase is its warm-up (pools, caches, the first TLS sessions).
  const report = [];
  for (const p of ['doors', 'frames']) {
    const s = samples.filter((x) => x.phase === p);
    if (s.length < 4) continue;
    const warm = s[Math.floor(s.length / 10)];
    const end = s[s.length - 1];
    const peak = Math.max(...s.map((x) => x.rss));
    report.push(`${p}: RSS ${mb(s[0].rss)} at the start, ${mb(warm.rss)} after the warm-up, ${mb(end.rss)} at the end ` +
      `(peak ${mb(peak)}; anonymous ${mb(warm.anon)} -> ${mb(end.anon)}; ${end.threads} threads), ${s.length} samples`);
    if (p === 'doors' && end.calls > warm.calls) {
      // The anonymous memory's trend over the calls after the warm-up (least squares), per call.
      const after = s.slice(Math.floor(s.length / 10));
      const mx = after.reduce((n, x) => n + x.calls, 0) / after.length;
      const my = after.reduce((n, x) => n + x.anon, 0) / after.length;
      const sxy = after.reduce((n, x) => n + (x.calls - mx) * (x.anon - my), 0);
      const sxx = after.reduce((n, x) => n + (x.calls - mx) ** 2, 0);
      const perCall = sxx > 0 ? sxy / sxx : 0;
      report.push(`doors: anonymous memory after the warm-up ${perCall >= 0 ? '+' : ''}${(perCall * 1024).toFixed(0)} bytes a call ` +
        `(trend over ${end.calls - warm.calls} calls; ${(((end.anon - warm.anon) * 1024) / (end.calls - warm.calls)).toFixed(0)} bytes a call end to end)`);
    }
    if (end.anon - warm.anon > FLAT_KB) failures.push(`${p}: anonymous memory grew by ${end.anon - warm.anon} kB after the warm-up`);
  }
  console.log(`memory of the host (pid ${pid}):\n  ${report.join('\n  ')}`);
  const first = samples[0];
  const lastS = samples[samples.length - 1];
  console.log(`whole run: ${((Date.now() - t0) / 1000).toFixed(0)} s, RSS ${mb(first.rss)} -> ${mb(lastS.rss)}`);
  const r = await gw.host.rx('dwlbroker show taskq').catch(() => null);
  if (r && r.stdout) console.log(`task queue at the end:\n  ${r.stdout.trim().split('\n').join('\n  ')}`);
  await gw.stop();
  if (failures.length) {
    console.log(`soak: FAILED: ${failures.join('; ')}`);
    process.exit(1);
  }
  console.log('soak: passed');
}

main().catch((e) => {
  console.error(`soak: ${e.stack || e}`);
  process.exit(1);
});
