// The application's view of the emulator in a real browser: the system's headless Chromium,
// driven by playwright-core, against a whole gateway (host with the module, emulator, door
// controller). The page shows the demo doors and pictures, its "open" button reaches the
// gateway's dialplan and the opening comes back verified; names with markup stay text; a page
// of another origin cannot press the buttons. A screenshot is kept in BUILD_DIR/artefacts/.
//
// The browser: DWL_CHROMIUM, else chromium on PATH (Debian's chromium package).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import { chromium } from 'playwright-core';

import { BUILD_DIR, runVsource } from '../e2e/lib/world.mjs';
import { startGateway } from '../e2e/lib/gateway.mjs';

const MARKUP_DOOR = '<img src=x onerror="window.pwned=1">Hof';
const MARKUP_PICTURE = '<b onclick=x>Keller&amp;';

function findChromium() {
  if (process.env.DWL_CHROMIUM) return process.env.DWL_CHROMIUM;
  for (const dir of (process.env.PATH || '').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = path.join(dir, name);
      try {
        fs.accessSync(p, fs.constants.X_OK);
        return p;
      } catch { /* not here */ }
    }
  }
  throw new Error('no chromium on PATH (Debian package chromium; scripts/setup installs it) and DWL_CHROMIUM unset');
}

let gw;
let context;
let page;
let appUrl;
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'dwlchromium-'));

before(async () => {
  gw = await startGateway({
    prepare: (root) => {
      // A third door offered to the application, and a picture, whose names carry markup.
      execFileSync('sqlite3', [path.join(root, 'data', 'mgnt.db'),
        `INSERT INTO tbl_dwellodev2 (ext, kind, name, video, audio, scope, app, aaid) SELECT '**308', kind, ` +
        `'${MARKUP_DOOR.replace(/'/g, "''")}', 0, audio, scope, app, aaid FROM tbl_dwellodev2 WHERE ext = '**306';`]);
      fs.writeFileSync(path.join(root, 'data', 'pic_storage', `${Math.floor(Date.now() / 1000) - 600}-${MARKUP_PICTURE}.jpg`),
        fs.readFileSync(path.join(root, 'data', 'pic_storage', fs.readdirSync(path.join(root, 'data', 'pic_storage'))[0])));
    },
  });
  appUrl = `http://127.0.0.1:${gw.emu.port}/_sim/app/`;
  const root = typeof process.getuid === 'function' && process.getuid() === 0;
  context = await chromium.launchPersistentContext(profile, {
    executablePath: findChromium(),
    headless: true,
    // Chromium's own sandbox stays on, except for root, where it cannot start with it.
    chromiumSandbox: !root,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
    viewport: { width: 1200, height: 900 },
  });
  page = context.pages()[0] || await context.newPage();
  await page.goto(appUrl);
  await page.waitForSelector('body[data-ready="yes"]', { timeout: 15000 });
});

after(async () => {
  if (context) await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
  if (gw) await gw.stop();
});

test('the page shows the gateway, its doors and its pictures, names with markup as text', async () => {
  await page.waitForFunction(() => document.querySelectorAll('#doors tbody tr').length === 3, null, { timeout: 15000 });
  const doors = await page.$$eval('#doors tbody tr', (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent)));
  assert.deepEqual(doors.map((d) => [d[1], d[2], d[4]]), [['Haustür', '**305', 'yes'], ['Garage', '**306', 'no'], [MARKUP_DOOR, '**308', 'no']]);
  assert.match(await page.textContent('#hoststate'), /cloud state 5 E_CL_CLOUD_STATE_LOGIN/);
  assert.match(await page.textContent('#udid'), /0123456789/);

  // Every picture of the store, decrypted by the service, as a thumbnail with its name and time.
  await page.waitForFunction(() => {
    const imgs = [...document.querySelectorAll('#pictures img')];
    return imgs.length === 4 && imgs.every((i) => i.complete && i.naturalWidth === 64);
  }, null, { timeout: 30000 });
  const names = await page.$$eval('#pictures .name', (n) => n.map((e) => e.textContent));
  assert.deepEqual(names.slice().sort(), ['Haustuer.jpg', 'Haustuer.jpg', 'Haustuer.jpg', `${MARKUP_PICTURE}.jpg`].sort());
  const times = await page.$$eval('#pictures .time', (n) => n.map((e) => e.textContent));
  assert.ok(times.every((t) => /^\d{4}-\d\d-\d\d \d\d:\d\d:00 · \*\*\d+$/.test(t)), times.join(' | '));

  assert.equal(await page.evaluate(() => window.pwned), undefined, 'markup from the gateway ran');
  assert.equal(await page.$$eval('#doors img, #pictures b', (e) => e.length), 0, 'markup from the gateway became elements');
});

test('"Open the door" reaches the dialplan; the opening comes back verified and the door is released', async () => {
  await page.click('#opendoor');
  await page.waitForFunction(() => [...document.querySelectorAll('#openings tbody tr')]
    .some((r) => r.textContent.includes('door opened') && r.textContent.includes('verified')), null, { timeout: 20000 });
  await gw.doorctl.waitFor('DWELLO_DOOR_RELEASE', { timeoutMs: 10000 });
  const s = await gw.emu.state();
  assert.deepEqual(s.proofs.map((p) => [p.kind, p.ok]), [['door', true]]);
  assert.match(await page.textContent('#calls tbody'), /open the door.*dwellobroker returned 0/);
});

test('the light, the camera view, a picture deleted and live video, each from its button', async () => {
  await page.click('#switchlight');
  await page.waitForFunction(() => [...document.querySelectorAll('#openings tbody tr')]
    .some((r) => r.textContent.includes('light switched') && r.textContent.includes('verified')), null, { timeout: 20000 });
  await gw.doorctl.waitFor('DWELLO_LIGHT_SWITCH', { timeoutMs: 10000 });

  // From the middle (the first answer) to the top right: one row up, one column right.
  const mark = gw.host.mark();
  await page.click('#positions button[data-position="5"]');
  await gw.host.waitLog('required image position 5', { from: mark, timeoutMs: 15000 });
  await page.click('#positions button[data-position="3"]');
  await gw.host.waitLog('sibling: kt400x video pos set r', { from: mark, timeoutMs: 15000 });
  assert.deepEqual(gw.host.lines().slice(mark).filter((l) => l.includes('sibling: kt400x video pos set'))
    .map((l) => l.slice(-1)), ['u', 'r']);
  await page.waitForSelector('#positions button.here[data-position="3"]', { timeout: 5000 });

  // The picture the resident deletes goes from the page and from the gateway's store.
  const store = path.join(gw.root, 'data', 'pic_storage');
  const victim = fs.readdirSync(store).find((f) => f.includes('Keller'));
  const id = `0123456789-${victim.split('-')[0]}`;
  await page.click(`#pictures li[data-id="${id}"] button`);
  await page.waitForFunction((gone) => !document.querySelector(`#pictures li[data-id="${gone}"]`), id, { timeout: 20000 });
  assert.equal(fs.existsSync(path.join(store, victim)), false, 'the picture is still in the store');
  assert.equal(await page.$$eval('#pictures li', (l) => l.length), 3);

  // Video on: the service hands out an image nonce, the camera writes frames and the page shows
  // the latest one, refreshed as they come; video off again.
  await page.click('#getnonce');
  await page.waitForSelector('#video-state:text("on")', { timeout: 15000 });
  const seen = new Set();
  const watch = setInterval(() => { page.getAttribute('#frame', 'src').then((v) => v && seen.add(v), () => {}); }, 100);
  const camera = await runVsource(gw.root, { rate: 10, count: 20 });
  assert.equal(camera.code, 0, camera.stderr);
  await page.waitForFunction(() => /^20 of 20 frames with a right signature/.test(document.getElementById('frame-info').textContent),
    null, { timeout: 20000 });
  await page.waitForFunction(() => {
    const img = document.getElementById('frame');
    return !img.hidden && img.complete && img.naturalWidth > 0 && img.getAttribute('src').endsWith('seq=20');
  }, null, { timeout: 5000 });
  clearInterval(watch);
  assert.ok(seen.size >= 3, `the frame was refreshed only ${seen.size} times`);
  await page.click('#endcall');
  await page.waitForSelector('#video-state:text("off")', { timeout: 5000 });
  await page.waitForFunction(() => [...document.querySelectorAll('#calls tbody tr')]
    .some((r) => r.textContent.includes('end video') && r.textContent.includes('returned 0')), null, { timeout: 10000 });
  const calls = await page.$$eval('#calls tbody tr', (rows) => rows.map((r) => r.cells[2].textContent));
  assert.ok(calls.every((c) => c === 'dwellobroker returned 0'), calls.join(' | '));

  fs.mkdirSync(path.join(BUILD_DIR, 'artefacts'), { recursive: true });
  await page.screenshot({ path: path.join(BUILD_DIR, 'artefacts', 'app_view.png'), fullPage: true });
});

test('a page of another origin cannot press the buttons', async () => {
  // A page of its own on another loopback port, which tries the door in the ways a page can.
  const evil = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><title>other site</title><form id="f" method="POST" enctype="text/plain" ' +
      `action="${appUrl}action"><input name='{"action":"opendoor","x":"' value='"}'></form>`);
  });
  await new Promise((r) => evil.listen(0, '127.0.0.1', r));
  const other = await context.newPage();
  try {
    const proofsBefore = (await gw.emu.state()).proofs.length;
    await other.goto(`http://127.0.0.1:${evil.address().port}/`);
    const fetched = await other.evaluate(async (url) => {
      const out = [];
      try {
        const r = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"action":"opendoor"}' });
        out.push(`cors ${r.status}`);
      } catch (e) { out.push(`cors refused: ${e.name}`); }
      const r = await fetch(url, { method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body: '{"action":"opendoor"}' });
      out.push(`no-cors ${r.type}`);
      return out;
    }, `${appUrl}action`);
    assert.match(fetched[0], /cors refused/);
    const answer = other.waitForResponse((r) => r.url().endsWith('/_sim/app/action'));
    await other.evaluate(() => document.getElementById('f').submit());
    assert.equal((await answer).status(), 403);

    // The emulator's own record: no call reached the gateway, no door request was made.
    const view = await (await fetch(`${appUrl}view`)).json();
    assert.equal(view.actions.filter((a) => a.action === 'opendoor').length, 1, 'only the click of the first test');
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal((await gw.emu.state()).proofs.length, proofsBefore);
  } finally {
    await other.close();
    evil.close();
  }
});
