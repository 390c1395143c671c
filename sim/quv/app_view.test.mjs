// The application's view over real sockets: who may ask it anything (Host), who may press its
// buttons (Origin, JSON only), what of a request reaches the host console, and in which form.
// The console client here is a small recorder in ROOT/opt/asterisk/sbin/asterisk, where the
// running host would have put its own; the real one is driven by tests/browser.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { makeRoot, startEmulator } from '../../tests/e2e/lib/world.mjs';

let root;
let emu;
let calls;

before(async () => {
  root = makeRoot();
  calls = path.join(root, 'console.calls');
  const client = path.join(root, 'opt', 'asterisk', 'sbin', 'asterisk');
  fs.writeFileSync(client, `#!/bin/sh\nfor a in "$@"; do printf '%s\\n' "$a"; done >> '${calls}'\necho --- >> '${calls}'\n` +
    'echo "dwellobroker returned 0"\n', { mode: 0o755 });
  emu = await startEmulator(root);
});
after(async () => { await emu.stop(); });

function request(method, p, { headers = {}, body } = {}) {
  const data = body === undefined ? null : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port: emu.port, path: p, method, agent: false,
      headers: { Host: `127.0.0.1:${emu.port}`, ...(data ? { 'Content-Length': data.length } : {}), ...headers },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let json = null;
        try { json = JSON.parse(text); } catch { /* not JSON */ }
        resolve({ status: res.statusCode, headers: res.headers, text, json });
      });
    });
    req.on('error', reject);
    req.end(data || undefined);
  });
}

const own = () => ({ Origin: `http://127.0.0.1:${emu.port}`, 'Content-Type': 'application/json' });
const consoleCalls = () => (fs.existsSync(calls) ? fs.readFileSync(calls, 'utf8').split('---\n').filter(Boolean) : []);

test('only requests naming this service are answered, with the page\'s protections', async () => {
  const page = await request('GET', '/_sim/app/');
  assert.equal(page.status, 200);
  assert.match(page.headers['content-type'], /^text\/html/);
  assert.match(page.headers['content-security-policy'], /script-src 'self'.*frame-ancestors 'none'/);
  assert.equal(page.headers['x-content-type-options'], 'nosniff');
  for (const host of ['evil.example', `evil.example:${emu.port}`, `127.0.0.1:${emu.port + 1}`, `localhost.evil.example:${emu.port}`]) {
    for (const [method, p] of [['GET', '/_sim/app/'], ['GET', '/_sim/app/view'], ['POST', '/_sim/app/action']]) {
      const r = await request(method, p, { headers: { ...own(), Host: host }, body: method === 'POST' ? { action: 'opendoor' } : undefined });
      assert.equal(r.status, 421, `${method} ${p} with Host ${JSON.stringify(host)}`);
    }
  }
  assert.equal((await request('GET', '/_sim/app/picture?id=nothing')).status, 404);
  assert.equal((await request('GET', '/_sim/app/frame')).status, 404);
  assert.deepEqual(consoleCalls(), []);
});

test('actions from elsewhere or in another form are refused before the console', async () => {
  const cases = [
    ['no Origin', { 'Content-Type': 'application/json' }, { action: 'opendoor' }, 403],
    ['another origin', { ...own(), Origin: 'http://127.0.0.1:1' }, { action: 'opendoor' }, 403],
    ['the other scheme', { ...own(), Origin: `https://127.0.0.1:${emu.port}` }, { action: 'opendoor' }, 403],
    ['a cross-site fetch', { ...own(), 'Sec-Fetch-Site': 'cross-site' }, { action: 'opendoor' }, 403],
    ['a form post', { ...own(), 'Content-Type': 'text/plain' }, { action: 'opendoor' }, 415],
    ['not JSON', own(), '{"action":', 400],
    ['an unknown call', own(), { action: 'relogin' }, 400],
    ['a call with a comma', own(), { action: 'opendoor,x' }, 400],
    ['a name of the object', own(), { action: '__proto__' }, 400],
    ['a camera view of 10', own(), { action: 'setimageposition', position: 10 }, 400],
    ['a camera view with a comma', own(), { action: 'setimageposition', position: '1,2' }, 400],
    ['a picture id with a comma', own(), { action: 'deleteimage', id: '0123456789-1,relogin' }, 400],
    ['a picture the gateway did not list', own(), { action: 'deleteimage', id: '0123456789-1' }, 400],
    ['a body too large', own(), { action: 'opendoor', pad: 'x'.repeat(5000) }, 413],
  ];
  for (const [what, headers, body, status] of cases) {
    const r = await request('POST', '/_sim/app/action', { headers, body });
    assert.equal(r.status, status, `${what}: ${r.text}`);
  }
  assert.equal((await request('GET', '/_sim/app/action')).status, 405);
  assert.deepEqual(consoleCalls(), []);
});

test('an action runs one dialplan call through the console, as an argument list', async () => {
  const r = await request('POST', '/_sim/app/action', { headers: own(), body: { action: 'setimageposition', position: 7 } });
  assert.equal(r.status, 200, r.text);
  assert.equal(r.json.ok, true);
  const opened = await request('POST', '/_sim/app/action', { headers: own(), body: { action: 'opendoor' } });
  assert.equal(opened.status, 200, opened.text);
  const [pos, door] = consoleCalls().map((c) => c.trimEnd().split('\n'));
  assert.equal(pos.length, 4);
  assert.deepEqual(pos.slice(0, 3), ['--root', root, '-rx']);
  const m = /^dialplan exec dwellobroker setimageposition,(app[0-9a-f]{16}),quvapp$/.exec(pos[3]);
  assert.ok(m, pos[3]);
  assert.deepEqual(door, ['--root', root, '-rx', `dialplan exec dwellobroker opendoor,${m[1]},quvapp`]);

  const view = (await request('GET', '/_sim/app/view')).json;
  assert.deepEqual(view.actions.map((a) => [a.action, a.detail, a.ok, a.output]),
    [['opendoor', '', true, 'dwellobroker returned 0'], ['setimageposition', '7', true, 'dwellobroker returned 0']]);
  assert.equal(JSON.stringify(view).includes(m[1]), false, 'the application\'s token is not shown');
});

test('the calls between door and application show as the cloud\'s SIP server logs them', async () => {
  assert.equal((await request('GET', '/_sim/app/view')).json.sipCalls, null, 'no SIP server given: no such list');
  const sipRoot = makeRoot();
  const events = path.join(sipRoot, 'tmp', 'events.log');
  const sipEmu = await startEmulator(sipRoot, { sipEvents: events });
  try {
    const view = async () => {
      const r = await new Promise((resolve, reject) => {
        http.get({ host: '127.0.0.1', port: sipEmu.port, path: '/_sim/app/view', headers: { Host: `127.0.0.1:${sipEmu.port}` } },
          (res) => { let t = ''; res.on('data', (d) => { t += d; }); res.on('end', () => resolve(JSON.parse(t))); }).on('error', reject);
      });
      return r.sipCalls.map(({ callId, state, endedBy }) => ({ callId, state, endedBy }));
    };
    assert.deepEqual(await view(), [], 'no log yet');
    fs.writeFileSync(events, '10 options opt-1\n20 invite call-one@127.0.0.1 from "Anonymous" <sip:gw@127.0.0.1>\n' +
      '21 answered call-one@127.0.0.1\n22 answered stray@127.0.0.1\nnot a line of the log\n30 invite call-two@127.0.0.1 from x');
    // The second call's line has no end yet: not read until it has.
    assert.deepEqual(await view(), [{ callId: 'call-one@127', state: 'answered', endedBy: null }]);
    fs.appendFileSync(events, '\n40 hangup call-one@127.0.0.1 by gateway\n41 hangup call-two@127.0.0.1 by agent\n');
    assert.deepEqual(await view(), [
      { callId: 'call-two@127', state: 'ended', endedBy: 'the application' },
      { callId: 'call-one@127', state: 'ended', endedBy: 'the door' },
    ]);
  } finally {
    await sipEmu.stop();
  }
});
