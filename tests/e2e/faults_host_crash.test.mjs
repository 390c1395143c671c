// The host crashes while the module's children run, on both hosts.
//
// Every child the module starts (the console command lines of the provisioning, the radio
// identity read at a reload, the time client after a certificate failure, the service reset's
// unload request) holds its standard descriptors only: none of the host's sockets, whatever
// the host opens without close-on-exec (the PBX opens them all so). The console client and the
// time client's script are replaced in the root by a recorder that lists its own descriptors
// and then runs the real one.
//
// A host killed (SIGKILL) while a provisioning command line runs starts again in its root and
// is up, logged in and opens the door, although the orphaned command line still runs: it holds
// no listening console socket that would make the new host find one already running. The
// working copies a crash leaves beside sip.conf and the TAN files are gone after that load.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { faultGateway } from './lib/faults.mjs';
import { startGateway } from './lib/gateway.mjs';
import { REAL, SIP_RELOAD_LINE, configDir, startHost, writeConfig } from './lib/host.mjs';
import { waitFor } from './lib/world.mjs';

const quote = (w) => `'${w.replace(/'/g, "'\\''")}'`;

// Moves the program at file aside (into a folder "orig" beside it) and puts a script in its
// place that first runs `before` (shell text; "$*" are the arguments) and then the program.
function wrap(file, before) {
  const orig = path.join(path.dirname(file), 'orig', path.basename(file));
  fs.mkdirSync(path.dirname(orig), { recursive: true });
  if (!fs.existsSync(orig)) fs.renameSync(file, orig);
  fs.writeFileSync(file, `#!/bin/sh\n${before}\nexec ${quote(orig)} "$@"\n`, { mode: 0o755 });
}

// Shell text that writes the arguments and the descriptors of the script's own shell into a
// file of its own in folder. The listing runs in a subshell redirected there: a command
// redirected in the script's own shell would make it keep copies of its standard descriptors
// above them while it runs ("$$" stays the script's shell in the subshell).
const recordDescriptors = (folder) =>
  `(echo "$0 $*"; ls -l /proc/$$/fd) > ${quote(folder)}/$$ 2>&1`;

// The descriptors a recorder saw beyond 0, 1 and 2 and its own script: "FD -> TARGET" each.
function foreignDescriptors(record) {
  const [first, ...listing] = record.split('\n');
  const script = first.split(' ')[0];
  return listing.map((l) => / (\d+) -> (.*)$/.exec(l)).filter(Boolean)
    .filter(([, fd, target]) => Number(fd) > 2 && target !== script && !target.endsWith(`/${path.basename(script)}`))
    .map(([, fd, target]) => `${fd} -> ${target}`);
}

test('every child of the module holds its standard descriptors only', async (t) => {
  const g = await faultGateway(t, { pictures: 0 });
  const records = path.join(g.root, 'tmp', 'children');
  fs.mkdirSync(records);
  const client = path.join(g.root, 'opt', 'asterisk', 'sbin', 'asterisk');
  wrap(client, recordDescriptors(records));
  fs.writeFileSync(path.join(g.root, 'etc', 'init.d', 'ntpc'), `#!/bin/sh\n${recordDescriptors(records)}\n`, { mode: 0o755 });

  // The provisioning's command lines: the stored account is gone, the next login writes it.
  writeConfig(g.root, 'sip.conf', '[general]\ncontext = default\n');
  let from = g.host.mark();
  await g.cli('dwlbroker relogin');
  await g.host.waitLog(SIP_RELOAD_LINE, { from, timeoutMs: 30000 });
  await g.host.waitLog('--- E_TASK_IMAGE_LIST_PUSH done', { from, timeoutMs: 30000 });
  // The time client, after a certificate failure at a login; the retry logs in again.
  await g.emu.script('/login', [{ statuscode: -1005 }]);
  from = g.host.mark();
  await g.cli('dwlbroker relogin');
  await g.host.waitLog('E_CL_CLOUD_STATE_PEND_LOGIN: statecode E_RESTCODE_CERT_FAILED', { from, timeoutMs: 20000 });
  await g.host.waitLog('--- E_TASK_IMAGE_LIST_PUSH done', { from, timeoutMs: 30000 });
  // The radio identity, read at a reload that finds the identifier to be derived.
  const conf = path.join(configDir(g.root), 'dwlbroker.conf');
  fs.writeFileSync(conf, fs.readFileSync(conf, 'utf8').replace(/^uid = .*$/m, 'uid = 0000000000'));
  from = g.host.mark();
  await g.cli('module reload app_dwlbroker.so');
  await g.host.waitLog('kt400x uid: 0009212345678', { from, timeoutMs: 20000 });
  // The service reset's unload request.
  from = g.host.mark();
  g.command(12);
  await g.host.waitModule('app_dwlbroker', 'unloaded', { from, timeoutMs: 20000 });

  const seen = await waitFor(() => {
    const all = fs.readdirSync(records).map((f) => fs.readFileSync(path.join(records, f), 'utf8'));
    const kinds = ['dwello sipdev on', 'sip reload', 'dwello update sipdev', 'ntpc', 'kt400x RFPI get',
      'module unload app_dwlbroker.so'];
    return kinds.every((k) => all.some((r) => r.split('\n')[0].includes(k))) ? all : null;
  }, { timeoutMs: 10000, what: 'a record of every kind of child' });
  for (const record of seen) {
    assert.deepEqual(foreignDescriptors(record), [], `a child held descriptors of its host:\n${record}`);
  }
});

test('a host killed while a provisioning command line runs starts again, logs in and opens the door', async (t) => {
  const g = await startGateway({ pictures: 0 });
  let host = g.host;
  let orphan = 0;
  t.after(async () => {
    // The orphaned command line and what it started (a group of its own).
    if (orphan) try { process.kill(-orphan, 'SIGKILL'); } catch { /* gone */ }
    if (host !== g.host) await host.stop();
    await g.stop();
  });
  const marker = path.join(g.root, 'tmp', 'slow-command');
  // The provisioning's "sip reload" takes long: the host is killed while it runs.
  wrap(path.join(g.root, 'opt', 'asterisk', 'sbin', 'asterisk'),
    `case "$*" in *'sip reload'*) echo "$(cut -d' ' -f5 /proc/$$/stat)" > ${quote(marker)}; sleep 60 ;; esac`);
  writeConfig(g.root, 'sip.conf', '[general]\ncontext = default\n');
  await g.host.rx('dwlbroker relogin');
  await waitFor(() => fs.existsSync(marker) && fs.readFileSync(marker, 'utf8').trim(), { timeoutMs: 30000, what: 'the slow command line runs' });
  orphan = Number(fs.readFileSync(marker, 'utf8').trim());
  const killed = await g.host.stop({ signal: 'SIGKILL' });
  assert.equal(killed.signal, 'SIGKILL');

  // What a crash while writing leaves: working copies beside sip.conf (one holding the SIP
  // password, made with the default mode) and beside the TAN file; a link planted with such a
  // name is removed, never followed.
  const etc = configDir(g.root);
  fs.mkdirSync(path.join(etc, '.sip.conf.Stale1'), { mode: 0o700 });
  fs.writeFileSync(path.join(etc, '.sip.conf.Stale1', 'sip.conf'), '[sip_quv_in]\nsecret=left-behind\n', { mode: 0o644 });
  fs.writeFileSync(path.join(g.root, 'etc', '.door.tan.Stale2'), Buffer.alloc(32, 7), { mode: 0o600 });
  const kept = path.join(g.root, 'data', 'kept');
  fs.mkdirSync(kept);
  fs.writeFileSync(path.join(kept, 'file'), 'kept');
  fs.symlinkSync(kept, path.join(etc, '.sip.conf.Link01'));

  host = await startHost(g.root, { modules: ['app_dwlbroker'], sipPort: g.sipPort, readyTimeoutMs: 30000 });
  assert.ok(process.kill(orphan, 0), 'the orphaned command line still runs beside the new host');
  await waitFor(async () => /Value: 5/.test((await host.rx('database get mgmt dwlbrk_state')).stdout),
    { timeoutMs: 30000, what: 'logged in again' });
  for (const left of ['.sip.conf.Stale1', '.sip.conf.Link01']) assert.ok(!fs.existsSync(path.join(etc, left)), left);
  assert.ok(!fs.existsSync(path.join(g.root, 'etc', '.door.tan.Stale2')), '.door.tan.Stale2');
  assert.equal(fs.readFileSync(path.join(kept, 'file'), 'utf8'), 'kept', 'the link was followed');

  const before = g.doorctl.lines.filter((l) => l.endsWith(' DWELLO_DOOR_RELEASE')).length;
  const r = await host.exec('dwellobroker', 'opendoor,app-token-after-crash,1');
  assert.ok(r.ok, r.stdout + r.stderr);
  await g.doorctl.waitFor('DWELLO_DOOR_RELEASE', { count: before + 1, timeoutMs: 20000 });
  if (REAL) assert.ok(!host.hasLog('Asterisk already running'));
});
