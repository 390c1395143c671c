// Soak of a whole gateway: many door openings from the dialplan, then a long run of live frames,
// with the memory of the host process (pbxhost with the module) sampled throughout. Not a test:
// scripts/bench soak runs it and prints the figures.
//
//   node tests/bench/soak.mjs [--doors N] [--frames N] [--scale F] [--rate FPS]
//
// Defaults: 10000 openings and 100000 frames, both times F (--scale 0.01 for a short run);
// frames are written at --rate (default 400) frames per second. Exits non-zero when a signal is
// lost (an opening without its DWELLO_DOOR_RELEASE), a proof is wrong, or the host's memory
// grows by more than the stated bound after the warm-up.
import fs from 'node:fs';

import { runVsource, waitFor } from '../e2e/lib/world.mjs';
import { startGateway } from '../e2e/lib/gateway.mjs';
import { consoleCommand } from '../e2e/lib/host.mjs';

// Growth of the host's resident memory after the warm-up that still counts as flat.
const FLAT_KB = 2048;
const SAMPLE_MS = 250;

function parse(argv) {
  const o = { doors: 10000, frames: 100000, scale: 1, rate: 400 };
  for (let i = 0; i < argv.length; i++) {
    const v = Number(argv[i + 1]);
    if (!['--doors', '--frames', '--scale', '--rate'].includes(argv[i]) || !(v >= 0)) {
      throw new Error(`usage: soak.mjs [--doors N] [--frames N] [--scale F] [--rate FPS] (at ${argv[i]})`);
    }
    o[argv[i].slice(2)] = v;
    i++;
  }
  o.doors = Math.round(o.doors * o.scale);
  o.frames = Math.round(o.frames * o.scale);
  return o;
}

function memory(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (key) => Number((new RegExp(`^${key}:\\s+(\\d+) kB`, 'm').exec(status) || [0, 0])[1]);
  return { rss: kb('VmRSS'), anon: kb('RssAnon'), threads: Number((/^Threads:\s+(\d+)/m.exec(status) || [0, 0])[1]) };
}

const mb = (kb) => `${(kb / 1024).toFixed(1)} MB`;

async function main() {
  const o = parse(process.argv.slice(2));
  console.log(`soak: ${o.doors} door openings, ${o.frames} frames at ${o.rate}/s`);
  const gw = await startGateway({ pictures: 3 });
  const pid = gw.host.pid;
  const samples = [];
  let phase = 'start';
  const sample = () => {
    try {
      samples.push({ t: Date.now(), phase, ...memory(pid) });
    } catch { /* the host ended */ }
  };
  sample();
  const sampler = setInterval(sample, SAMPLE_MS);
  const token = 'soak0123456789';
  const failures = [];
  const t0 = Date.now();
  try {
    const probe = await consoleCommand(gw.root, `dialplan exec dwellobroker opendoor,${token},soak`);
    if (!/dwellobroker returned/.test(probe)) throw new Error(`the dialplan application does not answer: ${probe.trim()}`);
    await gw.doorctl.waitFor('DWELLO_DOOR_RELEASE', { count: 1, timeoutMs: 10000 });

    // Door openings, one after the other: each one waits for its signal before the next.
    phase = 'doors';
    const doorsStart = Date.now();
    const lines = gw.doorctl.lines;
    const released = () => lines.filter((l) => l.endsWith(' DWELLO_DOOR_RELEASE')).length;
    let lost = 0;
    for (let i = 1; i <= o.doors; i++) {
      const seen = lines.length;
      await consoleCommand(gw.root, `dialplan exec dwellobroker opendoor,${token},soak`);
      try {
        // Only door openings happen now: each one is one more line of the door controller.
        await waitFor(() => lines.length > seen, { timeoutMs: 10000, intervalMs: 1, what: `opening ${i}` });
      } catch {
        lost++;
      }
      if (i % 1000 === 0) process.stdout.write(`  ${i} openings, ${mb(memory(pid).rss)}\n`);
    }
    const doorsMs = Date.now() - doorsStart;
    const st = await gw.emu.state({ tail: 0 });
    const proofs = st.counts.proofs;
    const signals = released();
    console.log(`doors: ${o.doors} openings in ${(doorsMs / 1000).toFixed(1)} s (${(doorsMs / Math.max(1, o.doors)).toFixed(2)} ms each); ` +
      `${signals - 1} released after the probe, ${lost} lost; ${proofs} proofs answered`);
    if (lost > 0 || signals !== o.doors + 1) failures.push(`${lost} openings without a signal (${signals} signals for ${o.doors + 1} openings)`);
    const wrong = (await gw.emu.state()).proofs.filter((p) => !p.ok).length;
    if (wrong > 0) failures.push(`${wrong} wrong proofs`);

    // Live frames: video on, the camera writes, video off.
    if (o.frames > 0) {
      phase = 'frames';
      const before = (await gw.emu.state({ tail: 0 })).counts;
      await consoleCommand(gw.root, `dialplan exec dwellobroker getnonce,${token},soak`);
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
      await consoleCommand(gw.root, `dialplan exec dwellobroker endcall,${token},soak`);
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
