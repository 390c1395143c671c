// Peak resident memory (VmHWM) of pbxhost with the module while the course after a login
// uploads N pictures of 1 MB (default 50) to the QUV service emulator on loopback, beside the
// same course with an empty image store. Run by scripts/bench (scripts/bench.d).
//
//   node tests/bench/picture_upload_rss.mjs [--count N]
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { startHost, writeConfig } from '../e2e/lib/host.mjs';
import { SOURCE_DIR, makeRoot, startEmulator, waitFor } from '../e2e/lib/world.mjs';

const args = process.argv.slice(2);
const at = args.indexOf('--count');
const count = at >= 0 ? Math.max(1, Number(args[at + 1]) || 50) : 50;
const SIZE = 1000000;

function memory(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (key) => Number(new RegExp(`^${key}:\\s+(\\d+) kB`, 'm').exec(status)[1]);
  return { peak: kb('VmHWM') / 1024, now: kb('VmRSS') / 1024 };
}

async function course(pictures) {
  const root = makeRoot();
  execFileSync(path.join(SOURCE_DIR, 'sim', 'devdb', 'make-demo-db'), [root]);
  for (let i = 0; i < pictures; i++) {
    fs.writeFileSync(path.join(root, 'data', 'pic_storage', `${1428400000 + i * 60}-door.jpg`), randomBytes(SIZE));
  }
  const emu = await startEmulator(root);
  writeConfig(root, 'dwlbroker.conf', `[cloud]\nenable=yes\nsrv_url=${emu.baseUrl}\nuid=0123456789\nphase=4\nvaltm=60\n`);
  const host = await startHost(root, { modules: ['app_dwlbroker'] });
  const t0 = Date.now();
  try {
    await emu.waitState((s) => s.requests.some((r) => r.path === '/pushImageList'), { timeoutMs: 30000, what: 'an image list' });
    let upload = 0;
    if (pictures > 0) {
      const state = await emu.waitState((s) => s.counts.pictures >= pictures, { timeoutMs: 120000, what: `${pictures} pictures`, tail: 0 });
      upload = (Date.now() - t0) / 1000;
      const s = await emu.state();
      const bad = s.pictures.filter((p) => !p.ok || !p.matches).length;
      if (bad > 0 || state.counts.pictures !== pictures) throw new Error(`${bad} pictures not verified`);
    }
    // Let the worker finish the last transfer and free it.
    await waitFor(async () => true, { timeoutMs: 1000 });
    await new Promise((r) => setTimeout(r, 500));
    return { ...memory(host.pid), upload };
  } finally {
    await host.stop();
    await emu.stop();
  }
}

const empty = await course(0);
const full = await course(count);
const load = fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
console.log(`host peak RSS (VmHWM), machine load ${load}`);
console.log(`  empty store:             peak ${empty.peak.toFixed(1)} MB, now ${empty.now.toFixed(1)} MB`);
console.log(`  ${count} pictures of 1 MB:   peak ${full.peak.toFixed(1)} MB, now ${full.now.toFixed(1)} MB` +
  ` (course from load to the last picture: ${full.upload.toFixed(1)} s)`);
console.log(`  difference of the peaks: ${(full.peak - empty.peak).toFixed(1)} MB` +
  ` (${(((full.peak - empty.peak) * 1024 * 1024) / (count * SIZE)).toFixed(2)} × the pictures' size)`);
