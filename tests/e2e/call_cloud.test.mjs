// The cloud's side of the SIP peer, in the real PBX with SIPp as the cloud's SIP server
// (lib/cloudsip.mjs): the application calls the door (and a stranger does not get in), the cloud
// hands out new credentials, the service reset takes the peer away, and the connectivity check
// asks about the cloud's SIP server. The stand-in has no SIP channel: these run in the real PBX only.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { REAL, configDir } from './lib/host.mjs';
import { rtpQuality, sipPassword, sipRegistered, sipRegistry, startGateway } from './lib/gateway.mjs';
import { callDoor, startCloudSip } from './lib/cloudsip.mjs';
import { TIME_SCALE, waitFor } from './lib/world.mjs';

const skip = REAL ? false : 'the stand-in has no SIP channel (runs in the real PBX)';
const EXPIRES = 5;
const sipConf = (root) => fs.readFileSync(path.join(configDir(root), 'sip.conf'), 'utf8');
const traceText = (root) => {
  try { return fs.readFileSync(path.join(root, 'tmp', 'logfile.txt'), 'utf8'); } catch { return ''; }
};

// Writes one command byte into the module's command pipe.
function command(root, byte) {
  const fd = fs.openSync(path.join(root, 'tmp', 'cmd.fifo'), fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
  try { fs.writeSync(fd, Buffer.from([byte])); } finally { fs.closeSync(fd); }
}

test('the application calls the door: the cloud\'s INVITE reaches quv_in and is answered, a stranger\'s does not', { skip }, async (t) => {
  const g = await startGateway({ pictures: 0 });
  t.after(() => g.stop());
  const { host, root } = g;

  let from = host.mark();
  const call = await callDoor(root, { pbxPort: host.sipPort, extension: '0123456789' });
  assert.ok(call.answered, JSON.stringify(call.events));
  assert.equal(call.events.find((e) => e.event === 'hangup')?.text, 'by agent');
  // Taken as the cloud's peer: its channel, its context.
  await host.waitLog(/quv_in reached 0123456789 on SIP\/sip_quv_in-[0-9a-f]+$/, { from });
  const q = rtpQuality(await host.waitLog(/quv_in done SIP\/sip_quv_in-/, { from }));
  assert.ok(q && q.txcount >= 100 / TIME_SCALE, JSON.stringify(q));
  assert.equal(call.echoed, q.txcount, 'packets the door sent = packets the application received');
  assert.equal(q.rxcount, call.echoed, 'packets the application sent = packets the door received');
  assert.equal(q.lp, 0);

  // Another address of the loopback net is no cloud: its call never reaches quv_in.
  from = host.mark();
  const stranger = await callDoor(root, { pbxPort: host.sipPort, extension: '0123456789', from: '127.0.0.2' });
  assert.equal(stranger.answered, false);
  assert.ok(stranger.refused, JSON.stringify(stranger.events));
  await host.waitLog(/Call from '.*' \(127\.0\.0\.2:\d+\) to extension '0123456789' rejected/, { from });
  assert.equal(host.hasLog('quv_in reached', { from }), false);
});

test('new credentials from the cloud: provisioned, registered with them without a restart, the old password refused', { skip }, async (t) => {
  const g = await startGateway({ sipExpires: EXPIRES, pictures: 0 });
  let { cloudSip } = g;
  t.after(async () => { await cloudSip.stop(); await g.stop(); });
  const { host, root, emu, sipAccount } = g;
  const pid = host.pid;

  // The cloud changes the gateway's password: its registrar knows only the new one.
  const fresh = sipPassword();
  await g.cloudSip.stop();
  cloudSip = await startCloudSip(root, { user: sipAccount.sipName, password: fresh, port: g.cloudSip.port, expires: EXPIRES });
  // The gateway's next registration still carries the old password: refused.
  await cloudSip.waitEvent('refused', { timeoutMs: 3 * EXPIRES * 1000 });
  assert.equal(cloudSip.events().some((e) => e.event === 'registered'), false);
  await waitFor(async () => (await sipRegistry(host)).some((r) => r.state !== 'Registered'),
    { timeoutMs: 10000, what: 'the registration refused' });

  // The service hands out the new account at the next provisioning.
  await emu.sip({ sipPassword: fresh });
  const from = host.mark();
  const mark = cloudSip.events().length;
  await host.rx('dwlbroker relogin');
  await host.waitLog('Sip configuration is reloading', { from, timeoutMs: 20000 });
  const reg = await cloudSip.waitEvent('registered', { from: mark, timeoutMs: 15000 });
  assert.match(reg.text, /via\s+SIP\/2\.0\/TCP /);
  await sipRegistered(host);
  assert.equal(host.pid, pid);
  assert.equal(host.proc.exitCode, null, 'the PBX was not restarted');
  const conf = sipConf(root);
  assert.match(conf, new RegExp(`^secret=${fresh}$`, 'm'));
  assert.match(conf, new RegExp(`^register=>tcp://${sipAccount.sipName}:${fresh}@127\\.0\\.0\\.1:${cloudSip.port}/0123456789$`, 'm'));
  assert.ok(!host.lines().some((l) => l.includes(fresh)), 'the new password is not logged');
});

test('the service reset takes the peer and the registration away: no REGISTER after the reload', { skip }, async (t) => {
  const g = await startGateway({ sipExpires: EXPIRES, pictures: 0 });
  t.after(() => g.stop());
  const { host, root, cloudSip } = g;
  const from = host.mark();
  command(root, 12);
  await host.waitLog('remove SIP entries', { from });
  await host.waitLog('Reloading SIP', { from });
  await host.waitModule('app_dwlbroker', 'unloaded', { from });
  const conf = sipConf(root);
  assert.doesNotMatch(conf, /sip_quv_in|register/);
  // The [general] entries stay, the one the provisioning added among them.
  assert.match(conf, /^tcpenable\s*=\s*yes$/m);
  assert.match(conf, /^bindaddr\s*=\s*127\.0\.0\.1$/m);

  assert.match((await host.rx('sip show peer sip_quv_in')).stdout, /Peer sip_quv_in not found/);
  assert.deepEqual(await sipRegistry(host), []);
  // Two expiry periods later the registrar has heard nothing more from the gateway.
  const events = cloudSip.events().length;
  await new Promise((r) => setTimeout(r, 2 * EXPIRES * 1000));
  assert.deepEqual(cloudSip.events().slice(events).filter((e) => e.event === 'registered' || e.event === 'refused'), []);
  assert.equal(await cloudSip.echoed(), 0);
});

test('the connectivity check asks about the cloud\'s SIP server: qualified while it answers, unreachable once it stopped', { skip }, async (t) => {
  const g = await startGateway({ pictures: 0 });
  t.after(() => g.stop());
  const { host, root, cloudSip } = g;

  // The qualify goes to the cloud's SIP server (its port, not the PBX's own), which answers it.
  await cloudSip.waitEvent('options');
  const peer = (await host.rx('sip show peer sip_quv_in')).stdout;
  assert.match(peer, new RegExp(`Addr->IP\\s*:\\s*127\\.0\\.0\\.1:${cloudSip.port}\\b`));
  assert.notEqual(cloudSip.port, host.sipPort);
  let from = host.mark();
  command(root, 11);
  await host.waitLog('@ConCheck: astQuery', { from });
  // A nonce request queued behind the check: once it reached the service, the check is over.
  const nonces = (await g.emu.state()).requests.filter((r) => r.path === '/getImageNonce').length;
  command(root, 7);
  await g.emu.waitState((s) => s.requests.filter((r) => r.path === '/getImageNonce').length > nonces, { timeoutMs: 15000 });
  assert.equal(host.hasLog('@astManager SIP peer is not registered', { from }), false);
  assert.equal(traceText(root).includes('SIP service is not available!'), false);

  // The cloud's SIP server stops: the next qualify finds nobody, and so does the check. (A reload
  // qualifies at once; the CLI's "sip qualify peer" would not: a forced qualify never times out.)
  await cloudSip.stop();
  await host.rx('sip reload');
  await host.waitLog("Peer 'sip_quv_in' is now UNREACHABLE", { timeoutMs: 40000 });
  from = host.mark();
  command(root, 11);
  await host.waitLog('@astManager SIP peer is not registered', { from, timeoutMs: 15000 });
  await waitFor(() => traceText(root).includes('SIP service is not available!'), { what: 'the trace line' });
  await waitFor(async () => /Value: 2\b/.test((await host.rx('database get mgmt dwlbrk_state')).stdout),
    { what: 'cloud state 2 (service unreachable)' });
});
