// The package's maintainer script (packaging/maintainer-script) against a running host, as dpkg
// calls it on an upgrade, a remove and a purge, under dash: the module is unloaded before the
// files change and loaded again after, the host goes on, and purge leaves the integrator's
// sip.conf exactly as it was before the module provisioned the cloud's peer into it.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { startGateway } from './lib/gateway.mjs';
import { REAL, SIP_RELOAD_LINE, configDir } from './lib/host.mjs';
import { SOURCE_DIR, waitFor } from './lib/world.mjs';

const SCRIPT = path.join(SOURCE_DIR, 'packaging', 'maintainer-script');

// Runs the script as dpkg does: by its package file name (dwlbroker.prerm, ...), with ARGS.
function maint(root, name, ...args) {
  const dir = path.join(root, 'var', 'lib', 'dpkg', 'info');
  fs.mkdirSync(dir, { recursive: true });
  const link = path.join(dir, `dwlbroker.${name}`);
  fs.rmSync(link, { force: true });
  fs.symlinkSync(SCRIPT, link);
  return new Promise((resolve) => {
    execFile('dash', [link, ...args], { timeout: 60000, env: { ...process.env, DWLBROKER_ROOT: root } },
      (err, stdout, stderr) => resolve({ code: err ? err.code ?? -1 : 0, stdout, stderr }));
  });
}

const listed = async (host) => /app_dwlbroker\.so/.test((await host.rx('module show')).stdout);

test('upgrade, remove and purge in a running host: unloaded before, loaded after, the cloud taken out of sip.conf', async (t) => {
  const g = await startGateway({ pictures: 0 });
  t.after(() => g.stop());
  const { root, host } = g;
  const sipConf = path.join(configDir(root), 'sip.conf');

  // The integrator's sip.conf (the real PBX's harness binds its SIP driver with the two bind
  // lines, kept as they are), provisioned afresh by the next login.
  const bind = fs.readFileSync(sipConf, 'utf8').split('\n').filter((l) => /^bind(addr|port)=/.test(l));
  const integrator = `; the gateway's SIP\n[general]\n${bind.map((l) => `${l}\n`).join('')}context = default ; calls of unknown peers\n` +
    'tcpenable = yes\n\n; handset 1\n[hs1]\ntype = friend\nhost = dynamic\nsecret = hs1pw\n';
  fs.writeFileSync(sipConf, integrator, { mode: 0o600 });
  let from = host.mark();
  await host.rx('dwlbroker relogin');
  await host.waitLog('Sip configuration is reloading', { from, timeoutMs: 20000 });
  const provisioned = fs.readFileSync(sipConf, 'utf8');
  assert.match(provisioned, /^\[sip_quv_in\]$/m);
  assert.match(provisioned, /^register=>/m);
  const password = /^secret=(.*)$/m.exec(provisioned.slice(provisioned.indexOf('[sip_quv_in]')))[1];

  // An upgrade: the old package's prerm unloads, the new one's postinst loads the new file.
  from = host.mark();
  let r = await maint(root, 'prerm', 'upgrade', '0.2');
  assert.deepEqual([r.code, r.stdout, r.stderr], [0, '', '']);
  await host.waitModule('app_dwlbroker', 'unloaded', { from });
  assert.ok(!(await listed(host)), 'the module is still listed after prerm');
  assert.ok(fs.existsSync(path.join(root, 'var', 'lib', 'dwlbroker', 'module-was-loaded')));
  from = host.mark();
  r = await maint(root, 'postinst', 'configure', '0.1');
  assert.deepEqual([r.code, r.stdout, r.stderr], [0, '', '']);
  await host.waitModule('app_dwlbroker', 'loaded', { from });
  await waitFor(async () => (await g.cloudState()) === 5, { timeoutMs: 30000, what: 'logged in after the upgrade' });
  assert.ok(!fs.existsSync(path.join(root, 'var', 'lib', 'dwlbroker')), 'the mark outlived the postinst');

  // An upgrade from a package without maintainer scripts: the old code still runs, so the
  // postinst replaces it by the new file's.
  from = host.mark();
  r = await maint(root, 'postinst', 'configure', '0.1');
  assert.equal(r.code, 0);
  await host.waitLog('dwellobroker: unload module', { from });
  await host.waitModule('app_dwlbroker', 'loaded', { from });
  await waitFor(async () => (await g.cloudState()) === 5, { timeoutMs: 30000, what: 'logged in after the second load' });

  // A remove: unloaded cleanly, the host goes on.
  from = host.mark();
  r = await maint(root, 'prerm', 'remove');
  assert.deepEqual([r.code, r.stdout, r.stderr], [0, '', '']);
  await host.waitModule('app_dwlbroker', 'unloaded', { from });
  assert.equal((await host.rx('database get mgmt dwlbrk_state')).stdout, 'Value: 0\n');
  r = await maint(root, 'postrm', 'remove');
  assert.equal(r.code, 0);
  assert.ok(!fs.existsSync(path.join(root, 'var', 'lib', 'dwlbroker')));

  // The purge: sip.conf as the integrator wrote it (the host reloads it), the module's files
  // and keys gone, the factory secrets and the configuration kept.
  for (const f of ['etc/door.tan', 'etc/light.tan', 'etc/sts.secret', 'tmp/logfile.txt', 'tmp/cmd.fifo']) {
    assert.ok(fs.existsSync(path.join(root, f)), `${f} was not there before the purge`);
  }
  from = host.mark();
  r = await maint(root, 'postrm', 'purge');
  assert.deepEqual([r.code, r.stdout, r.stderr], [0, '', '']);
  assert.equal(fs.readFileSync(sipConf, 'utf8'), integrator);
  assert.ok(!fs.readFileSync(sipConf, 'utf8').includes(password));
  await host.waitLog(SIP_RELOAD_LINE, { from });
  for (const f of ['etc/door.tan', 'etc/light.tan', 'etc/sts.secret', 'tmp/cookies', 'tmp/logfile.txt', 'tmp/cmd.fifo',
    'tmp/vframe.fifo']) {
    assert.ok(!fs.existsSync(path.join(root, f)), `purge left ${f}`);
  }
  for (const f of ['etc/lts.secret', 'etc/applts.secret', 'etc/ca/cacert.pem', 'data/mgnt.db',
    'opt/asterisk/etc/asterisk/dwlbroker.conf']) {
    assert.ok(fs.existsSync(path.join(root, f)), `purge removed ${f}`);
  }
  for (const [family, key] of [['mgmt', 'dwlbrk_state'], ['mgmt/dwello', 'uid'], ['dwellodev', 'calltype'],
    ['app', 'dev_attached']]) {
    assert.match((await host.rx(`database get ${family} ${key}`)).stdout, /not found/, `${family}/${key} stays`);
  }
  if (REAL) assert.doesNotMatch((await host.rx('sip show peers')).stdout, /sip_quv_in/);
});
