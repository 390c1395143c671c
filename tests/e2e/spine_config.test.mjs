// The configuration with the real host: the identifier derived from the radio identity that
// the host's sibling command prints, and the service reset asked for through the command pipe.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { startGateway } from './lib/gateway.mjs';
import { configDir, writeConfig } from './lib/host.mjs';
import { dbValue, withModuleHost } from './lib/spine.mjs';
import { makeRoot } from './lib/world.mjs';

test('uid 0000000000 takes the radio identity up to its line end and writes it back', async () => {
  const root = makeRoot();
  writeConfig(root, 'pbxhost.conf', '[manager]\nport = 0\n[siblings]\nrfpi = 000920012345678\n');
  writeConfig(root, 'dwlbroker.conf',
    '[cloud]\nenable = no_but_yes\nsrv_url = https://127.0.0.1:9/quv\nuid = 0000000000\nphase = 4\nvaltm = 5\n');
  await withModuleHost(root, async (host) => {
    await host.waitLog('dwellobroker: load module');
    const line = await host.waitLog('kt400x uid: ');
    assert.match(line, /kt400x uid: 000920012345678$/);
    assert.ok(host.hasLog('Update UDID'));
    assert.equal(await dbValue(host, 'mgmt/dwello', 'uid'), '000920012345678');
    const saved = fs.readFileSync(path.join(configDir(root), 'dwlbroker.conf'), 'utf8');
    assert.match(saved, /uid\s*=\s*000920012345678\s*\n/);
    assert.doesNotMatch(saved, /0000000000/);
    await host.rx('module unload app_dwlbroker.so');
  });
});

test('a gateway whose identifier comes from the radio identity loads and logs in with it', async () => {
  // The radio command is a child of the module, whose status the host would reap unread.
  const g = await startGateway({ uid: '0000000000' });
  try {
    assert.equal((await g.emu.state()).udid, '0009212345678');
    assert.ok(g.host.hasLog('kt400x uid: 0009212345678'));
    assert.ok(!g.host.hasLog('No child processes'));
  } finally {
    await g.stop();
  }
});

test('command byte 12 switches the service off and the module unloads itself', async () => {
  const root = makeRoot();
  writeConfig(root, 'dwlbroker.conf',
    '[cloud]\nenable = yes\nsrv_url = https://127.0.0.1:9/quv\nuid = 0009212345\nphase = 4\nvaltm = 5\n');
  writeConfig(root, 'sip.conf', '[general]\nbindport = 5060\nregister => 0009212345:pw@127.0.0.1/0009212345\n'
    + '[sip_quv_in]\ntype = peer\n[door1]\ntype = friend\n');
  await withModuleHost(root, async (host) => {
    await host.waitLog('dwellobroker: load module');
    fs.writeFileSync(path.join(root, 'tmp/cmd.fifo'), Buffer.from([12]));
    await host.waitLog('Rewrite - CONFIG');
    await host.waitLog('remove SIP entries');
    await host.waitLog('dwellobroker: unload module');
    await host.waitModule('app_dwlbroker', 'unloaded');
    assert.equal(await dbValue(host, 'mgmt', 'dwlbrk_state'), '0');
    const cfg = fs.readFileSync(path.join(configDir(root), 'dwlbroker.conf'), 'utf8');
    assert.match(cfg, /enable\s*=\s*no/);
    assert.match(cfg, /phase\s*=\s*0/);
    const sip = fs.readFileSync(path.join(configDir(root), 'sip.conf'), 'utf8');
    assert.doesNotMatch(sip, /register|sip_quv_in/);
    assert.match(sip, /\[door1\]/);
    // The next load declines: the service stays off.
    const from = host.mark();
    await host.rx('module load app_dwlbroker.so');
    await host.waitModule('app_dwlbroker', 'declined', { from });
  });
});
