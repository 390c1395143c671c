// The course after a login, over the wire: login, provisioning written into sip.conf (foreign
// keys of the peer section kept), the door list read from the device database and pushed to
// the emulator, which parses it as JSON; then a reload, whose identical provisioning answer
// leaves sip.conf alone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { REAL, SIP_RELOAD_LINE, startHost, writeConfig } from './lib/host.mjs';
import { SOURCE_DIR, makeRoot, startEmulator } from './lib/world.mjs';

const UDID = '0123456789';
const SIP_CONF = 'opt/asterisk/etc/asterisk/sip.conf';

// A sip.conf with keys in the peer section that the provisioning does not write.
const SHIPPED_SIP_CONF = `; SIP channel of the gateway
[general]
context=default
bindport=5060

[sip_quv_in]
callerid="Cloud" <100>
language=de

[dect]
type=friend
`;

// A gateway with the demo device database, its module configured for the emulator.
async function gateway(t, { sipConf, sql } = {}) {
  const root = makeRoot();
  execFileSync(path.join(SOURCE_DIR, 'sim', 'devdb', 'make-demo-db'), [root]);
  if (sql) execFileSync('sqlite3', ['-bail', path.join(root, 'data', 'mgnt.db')], { input: sql });
  if (sipConf) fs.writeFileSync(path.join(root, SIP_CONF), sipConf);
  const emu = await startEmulator(root);
  t.after(() => emu.stop());
  writeConfig(root, 'dwlbroker.conf', `[cloud]\nenable=yes\nsrv_url=${emu.baseUrl}\nuid=${UDID}\nphase=4\nvaltm=60\n`);
  const host = await startHost(root, { modules: ['app_dwlbroker'] });
  t.after(() => host.stop());
  const count = (text) => host.lines().filter((l) => l.includes(text)).length;
  return { root, emu, host, count };
}

// key=value lines of a section, in order.
function section(text, name) {
  const out = [];
  let inside = false;
  for (const line of text.split('\n')) {
    if (line.startsWith('[')) { inside = line === `[${name}]`; continue; }
    if (inside && line.trim() !== '') out.push(line);
  }
  return out;
}

test('login, provisioning and door list reach the emulator; a reload changes nothing in sip.conf', async (t) => {
  const { root, emu, host, count } = await gateway(t, { sipConf: SHIPPED_SIP_CONF });

  const state = await emu.waitState((s) => s.doorLists >= 1, { timeoutMs: 30000, what: 'a door list' });
  assert.deepEqual(state.doors, [
    { id: 1, name: 'Haustür', number: '**305', hasAudio: true, hasVideo: true },
    { id: 2, name: 'Garage', number: '**306', hasAudio: true, hasVideo: false },
  ]);
  const paths = state.requests.map((r) => r.path.replace(/^.*(\/[^/]+)$/, '$1'));
  assert.deepEqual(paths.slice(0, 3), ['/login', '/getProvisioningData', '/pushDoorList']);
  assert.deepEqual(state.requests.filter((r) => r.form === false), [], 'every body in the gateway form');

  await host.waitLog('sibling: dwello update sipdev');
  const conf = fs.readFileSync(path.join(root, SIP_CONF), 'utf8');
  const peer = section(conf, 'sip_quv_in');
  const { sipName, sipHost, sipPort } = state.provisioning;
  assert.deepEqual(peer.slice(0, 2), ['callerid="Cloud" <100>', 'language=de'], 'foreign keys stay');
  const secret = peer.find((l) => l.startsWith('secret='))?.slice('secret='.length);
  assert.ok(secret, 'the password is written');
  assert.deepEqual(peer.slice(2), [
    'type=peer', 'context=quv_in', `host=${sipHost}`, `fromdomain=${sipHost}`, `username=${sipName}`,
    `fromuser=${sipName}`, `secret=${secret}`, 'insecure=invite', 'directmedia=nonat', 'qualifyfreq=60',
    'qualify=12000', 'defaultexpiry=36000', 'nat=yes', `port=${sipPort}`, 'transport=tcp', 'disallow=all',
    'allow=alaw', 'rtptimeout=60', 'rtpholdtimeout=300', 'rtpkeepalive=1',
  ]);
  // The real PBX's SIP driver is bound to loopback on a port of its own (lib/realhost.mjs).
  const general = REAL ? ['bindaddr=127.0.0.1', 'context=default', `bindport=${host.sipPort}`]
    : ['context=default', 'bindport=5060'];
  // The register line names the peer's transport and port; TCP needs tcpenable in [general].
  assert.deepEqual(section(conf, 'general'),
    [...general, `register=>tcp://${sipName}:${secret}@${sipHost}:${sipPort}/${UDID}`, 'tcpenable=yes']);
  assert.deepEqual(section(conf, 'dect'), ['type=friend']);
  assert.equal(fs.statSync(path.join(root, SIP_CONF)).mode & 0o777, 0o600);
  assert.ok(!host.lines().some((l) => l.includes(secret)), 'the SIP password is not logged');

  assert.equal(count('Sip configuration is reloading'), 1);
  assert.equal(count(SIP_RELOAD_LINE), 1);
  assert.ok(count('sibling: dwello sipdev on') >= 1);
  assert.match((await host.rx('database get app dev_attached')).stdout, new RegExp(`Value: SIP/sip_quv_in/${UDID}`));

  // A reload logs in again: the same account comes back and is neither written nor reloaded.
  await host.rx('module reload app_dwlbroker.so');
  await host.waitLog("Identical Sip Configuration. Don't reload", { timeoutMs: 30000 });
  await emu.waitState((s) => s.doorLists >= 2, { timeoutMs: 30000, what: 'a second door list' });
  assert.equal(fs.readFileSync(path.join(root, SIP_CONF), 'utf8'), conf);
  assert.equal(count('Sip configuration is reloading'), 1);
  assert.equal(count(SIP_RELOAD_LINE), 1);
  assert.equal(count('sibling: dwello update sipdev'), 1);

  const stopped = await host.stop();
  assert.equal(stopped.code, 0, host.lines().slice(-30).join('\n'));
  assert.ok(count('Cleaning app/dev_attached') >= 2, 'detached at load and at unload');
});

test('door names with quotes, backslashes and Latin-9 characters arrive as sent', async (t) => {
  const { emu } = await gateway(t, {
    sql: `UPDATE tbl_dwellodev2 SET name = 'Tor "Nord" \\ 5 €' WHERE ID = 1;
          UPDATE tbl_dwellodev2 SET name = 'Kuća Šrámek' WHERE ID = 2;`,
  });

  const state = await emu.waitState((s) => s.doorLists >= 1, { timeoutMs: 30000, what: 'a door list' });
  // ć has no ISO 8859-15 byte and is dropped on the way; á and Š are kept.
  assert.deepEqual(state.doors.map((d) => d.name), ['Tor "Nord" \\ 5 €', 'Kua Šrámek']);
  assert.deepEqual(state.doors.map((d) => d.hasVideo), [true, false]);
});
