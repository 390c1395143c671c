// The gateway's cloud transport end to end: pbxhost with the module, the QUV service emulator
// over real TLS, each scenario in its own root. The login course, the connectivity check
// through the host's manager interface, unload during a stalled transfer, reload with tasks
// waiting in the queue.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { TIME_SCALE, makeRoot, startEmulator, waitFor } from './lib/world.mjs';
import { REAL, freePort, startHost, writeConfig } from './lib/host.mjs';
import { sipPassword, sipPeerReachable } from './lib/gateway.mjs';
import { startCloudSip } from './lib/cloudsip.mjs';

const MGR_USER = 'mgr';
// Characters that must be escaped in the manager's query text.
const MGR_SECRET = 'e2e&s+cr%t=x';

// The manager account a gateway has when its configuration names none.
const MGR_DEFAULT = { user: 'mgr', secret: 'pondwake' };

// A root with the emulator, the module's configuration and the host's; the host is started
// with the module unless { load: false }. mgrAccount false: the module's configuration has
// no mgr_user and mgr_secret (only the port, so that scenarios can run side by side) and the
// host's manager has the gateway's default account.
async function gateway(t, { registered = true, scripts = [], load = true, mgrAccount = true } = {}) {
  const root = makeRoot();
  // The real PBX's SIP driver finds the peer registered when the provisioning names the cloud's
  // SIP server (SIPp, which answers the qualify); otherwise the peer is 5060, where nothing answers.
  const emu = await startEmulator(root);
  t.after(() => emu.stop());
  if (REAL && registered) {
    const account = { sipName: 'quv-gateway', sipPassword: sipPassword(), sipHost: '127.0.0.1' };
    const cloudSip = await startCloudSip(root, { user: account.sipName, password: account.sipPassword });
    t.after(() => cloudSip.stop());
    await emu.sip({ ...account, sipPort: String(cloudSip.port) });
  }
  for (const [p, next] of scripts) await emu.script(p, next);
  const mgrPort = await freePort();
  const account = mgrAccount ? { user: MGR_USER, secret: MGR_SECRET } : MGR_DEFAULT;
  writeConfig(root, 'pbxhost.conf',
    `[manager]\nport = ${mgrPort}\nuser = ${account.user}\nsecret = ${account.secret}\n\n[sip]\nregistered = ${registered ? 'yes' : 'no'}\n`);
  writeConfig(root, 'dwlbroker.conf',
    `[cloud]\nenable = yes\nsrv_url = ${emu.baseUrl}\nuid = 0123456789\nphase = 4\nvaltm = 60\n` +
    (mgrAccount ? `mgr_user = ${MGR_USER}\nmgr_secret = ${MGR_SECRET}\n` : '') + `mgr_port = ${mgrPort}\n`);
  const host = await startHost(root, { modules: load ? ['app_dwlbroker'] : [] });
  t.after(() => host.stop());
  return { root, emu, host };
}

// Waits until the gateway has sent nothing for quietMs: the follow-ups of the login are over.
async function settled(emu, quietMs = 1500 * TIME_SCALE) {
  let last = -1;
  let since = Date.now();
  await waitFor(async () => {
    const n = (await emu.state()).counts.requests;
    if (n !== last) {
      last = n;
      since = Date.now();
    }
    return Date.now() - since >= quietMs;
  }, { timeoutMs: 30000, intervalMs: 100, what: 'no more requests' });
}

async function storedState(host) {
  const { stdout } = await host.rx('database get mgmt dwlbrk_state');
  const m = /Value: (\d+)/.exec(stdout);
  return m ? Number(m[1]) : null;
}

async function stateBecomes(host, want, timeoutMs = 15000) {
  await waitFor(async () => (await storedState(host)) === want, { timeoutMs, what: `cloud state ${want}` });
}

const requestsTo = (state, p) => state.requests.filter((r) => r.path === p);
const traceText = (root) => {
  try { return fs.readFileSync(path.join(root, 'tmp', 'logfile.txt'), 'utf8'); } catch { return ''; }
};

// Writes one command byte into the module's command pipe.
function command(root, byte) {
  const fd = fs.openSync(path.join(root, 'tmp', 'cmd.fifo'), fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
  try { fs.writeSync(fd, Buffer.from([byte])); } finally { fs.closeSync(fd); }
}

test('login course: long-term secret, short-term secret stored, logged in, follow-ups', async (t) => {
  const { root, emu, host } = await gateway(t, { scripts: [['/login', [{ stall_ms: 500 }]]] });
  await host.waitLog('--- login done (statecode 0)----', { timeoutMs: 15000 });
  await stateBecomes(host, 5);
  const sts = fs.readFileSync(path.join(root, 'etc', 'sts.secret'));
  assert.equal(sts.length, 32);
  assert.equal(fs.statSync(path.join(root, 'etc', 'sts.secret')).mode & 0o777, 0o600);
  const state = await emu.waitState((s) => requestsTo(s, '/getProvisioningData').length >= 1 &&
    requestsTo(s, '/pushDoorList').length >= 1, { timeoutMs: 15000 });
  assert.deepEqual(requestsTo(state, '/login').map((r) => r.auth), ['lts']);
  assert.equal(requestsTo(state, '/login')[0].statuscode, 0);
  for (const p of ['/getProvisioningData', '/pushDoorList']) {
    assert.deepEqual(requestsTo(state, p).map((r) => r.auth), ['sts'], p);
  }
  // The log and the trace never show a secret or a TAN.
  const secret = sts.toString('base64');
  const lts = fs.readFileSync(path.join(root, 'etc', 'lts.secret')).toString('base64');
  const doorTan = fs.readFileSync(path.join(root, 'etc', 'door.tan')).toString('base64');
  const lightTan = fs.readFileSync(path.join(root, 'etc', 'light.tan')).toString('base64');
  assert.ok(traceText(root).includes('/login'), 'the login is in the trace');
  for (const text of [host.lines().join('\n'), traceText(root)]) {
    for (const [what, s] of [['sts', secret], ['lts', lts], ['door TAN', doorTan], ['light TAN', lightTan]]) {
      assert.ok(!text.includes(s), `the ${what} in the log or trace`);
    }
  }
});

// A gateway logged in and settled, then (with the cloud state set to `state` first, when
// given) the byte 11 in its command pipe; resolves once the check has begun.
async function connectivityCheck(t, { registered, state, mgrAccount, cookies } = {}) {
  const g = await gateway(t, { registered, mgrAccount });
  await stateBecomes(g.host, 5);
  await settled(g.emu);
  if (REAL && registered) await sipPeerReachable(g.host);
  if (state !== undefined) await g.host.rx(`database put mgmt dwlbrk_state ${state}`);
  if (cookies !== undefined) {
    const file = path.join(g.root, 'tmp', 'cookies');
    fs.writeFileSync(file, cookies.text);
    fs.chmodSync(file, cookies.mode);
  }
  const from = g.host.mark();
  command(g.root, 11);
  await g.host.waitLog('@ConCheck: astQuery', { from });
  return { ...g, from };
}

test('connectivity check: peer not registered marks the service unreachable', async (t) => {
  const { root, host, from } = await connectivityCheck(t, { registered: false });
  await host.waitLog('@astManager SIP peer is not registered', { from });
  await stateBecomes(host, 2);
  await waitFor(() => traceText(root).includes('SIP service is not available!'), { what: 'trace line' });
});

test('connectivity check: peer registered while unreachable restarts the login', async (t) => {
  const { emu, host, from } = await connectivityCheck(t, { registered: true, state: 2 });
  await host.waitLog('--restart login process', { from });
  await emu.waitState((s) => requestsTo(s, '/login').length >= 2, { timeoutMs: 15000 });
  await stateBecomes(host, 5);
});

for (const mgrAccount of [true, false]) {
  const which = mgrAccount ? 'manager account configured' : 'no mgr_* account keys (the default account)';
  test(`connectivity check: while logged in with the peer registered nothing changes (${which})`, async (t) => {
    // A cookie file of the gateway's own user left readable by others (an older build's, say).
    const cookies = { text: '# Netscape HTTP Cookie File\n', mode: 0o644 };
    const { root, emu, host, from } = await connectivityCheck(t, { registered: true, mgrAccount, cookies });
    // The worker carries out one task after the other: once a nonce request queued behind the
    // check has reached the service, the check is over.
    const nonces = requestsTo(await emu.state(), '/getImageNonce').length;
    command(root, 7);
    await emu.waitState((s) => requestsTo(s, '/getImageNonce').length > nonces, { timeoutMs: 15000 });
    // Never marked unreachable (a nonce answer would set 5 again: the trace tells).
    for (const line of ['SIP service is not available!', 'astManager interface Problems!']) {
      assert.equal(traceText(root).includes(line), false, line);
    }
    assert.equal(await storedState(host), 5);
    assert.equal(host.hasLog('--restart login process', { from }), false);
    assert.equal(host.hasLog('@astManager SIP peer is not registered', { from }), false);
    assert.equal(host.hasLog('@astManager: login failed', { from }), false);
    assert.equal(requestsTo(await emu.state(), '/login').length, 1);
    // The manager session's cookie file is the gateway's own, readable by its owner only.
    assert.equal(fs.statSync(path.join(root, 'tmp', 'cookies')).mode & 0o777, 0o600);
  });
}

test('unload during a stalled transfer returns at once and leaves state 0', async (t) => {
  const { root, host } = await gateway(t, { scripts: [['/login', [{ stall_ms: 60000 }]]] });
  await waitFor(() => traceText(root).includes('Client Request: url'), { what: 'login request sent' });
  const t0 = Date.now();
  const { code } = await host.rx('module unload app_dwlbroker.so');
  const took = Date.now() - t0;
  assert.equal(code, 0);
  assert.ok(took < 2500, `unload took ${took} ms`);
  assert.equal(await storedState(host), 0);
});

test('reload while tasks are queued: the gateway goes on and logs in again', async (t) => {
  const { root, emu, host } = await gateway(t, { scripts: [['/login', [{ stall_ms: 4000 }]]] });
  await waitFor(() => traceText(root).includes('Client Request: url'), { what: 'login request sent' });
  // Tasks that wait behind the stalled login: door list and nonce requests.
  command(root, 10);
  command(root, 7);
  // The command watcher takes one byte a second: let it queue both behind the login.
  await new Promise((r) => setTimeout(r, 2500));
  const from = host.mark();
  const { code } = await host.rx('module reload app_dwlbroker.so');
  assert.equal(code, 0);
  await emu.waitState((s) => requestsTo(s, '/login').filter((r) => r.statuscode === 0).length >= 1, { timeoutMs: 20000 });
  await stateBecomes(host, 5, 20000);
  // The restarted worker carries out new work.
  const before = requestsTo(await emu.state(), '/getImageNonce').length;
  command(root, 7);
  await emu.waitState((s) => requestsTo(s, '/getImageNonce').length >= before + 1, { timeoutMs: 10000 });
  assert.equal(host.hasLog('Unable to start request thread', { from }), false);
});
