// The gateway's files through crashes, power cuts and a full flash, on both hosts.
//
// Durable before acting: the order of the host's system calls (strace attached to the running
// host) holds the new door TAN written, synced, renamed into place and its folder synced before
// the door is released, and sip.conf the same before the host is told to reload it; a SIGKILL
// keeps the page cache, so only the order can show what a power cut would find.
//
// A full flash (a small file system of its own over ROOT/etc, filled up; needs root): no door
// opens while the TAN that would retire its proof cannot be stored, a login's short-term
// secret that cannot be stored still signs the requests after it, and the first opening once
// the space is back is released.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { AS_ROOT, faultGateway, releases, smallFileSystem } from './lib/faults.mjs';
import { SIP_RELOAD_LINE, configDir } from './lib/host.mjs';
import { waitFor } from './lib/world.mjs';


function hasProgram(name) {
  try {
    execFileSync('sh', ['-c', `command -v ${name}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

// strace attached to every thread of the running process pid, writing to file (in the test's
// own root, which only its owner can enter: the writes it shows hold the root's test secrets);
// resolves once it is attached. stop() detaches it and resolves to the trace's lines.
async function traceOf(pid, file) {
  const proc = spawn('strace', ['-f', '-y', '-s', '120', '-o', file,
    '-e', 'trace=write,fsync,fdatasync,rename,renameat,renameat2,execve', '-p', String(pid)],
  { stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (d) => { err += d; });
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  await waitFor(() => /attached/.test(err), { timeoutMs: 10000, what: `strace attached (${err})` });
  return {
    async stop() {
      proc.kill('SIGINT');
      await exited;
      return fs.readFileSync(file, 'utf8').split('\n');
    },
  };
}

// The steps that make one replacement of FILE durable, on the thread that renamed it, up to
// the first line at or after which `act` matches (any thread): the index of each, or -1.
function durableOrder(lines, file, act) {
  const base = path.basename(file);
  const folder = path.dirname(file);
  const esc = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const copy = `${esc(base)}\\.[A-Za-z0-9]{6}`;
  const acted = lines.findIndex((l) => act.test(l));
  // The last replacement of the file before the act.
  const renameRe = new RegExp(`rename\\w*\\(.*"[^"]*/\\.${copy}",.*"${esc(file)}"`);
  let renamed = -1;
  for (let i = 0; i < (acted < 0 ? lines.length : acted); i++) if (renameRe.test(lines[i])) renamed = i;
  if (renamed < 0) return { acted, renamed };
  const tid = lines[renamed].split(/\s+/)[0];
  const mine = (i) => lines[i].split(/\s+/)[0] === tid;
  const copyName = new RegExp(`"([^"]*/\\.${copy})"`).exec(lines[renamed])[1];
  const onCopy = (call) => new RegExp(`^\\d+\\s+${call}\\(\\d+<${esc(copyName)}>`);
  const before = (re) => { for (let i = renamed - 1; i >= 0; i--) if (mine(i) && re.test(lines[i])) return i; return -1; };
  const written = before(onCopy('write'));
  const synced = before(onCopy('f(data)?sync'));
  const folderRe = new RegExp(`^\\d+\\s+fsync\\(\\d+<${esc(folder)}>`);
  let folderSynced = -1;
  for (let i = renamed + 1; i < lines.length; i++) if (mine(i) && folderRe.test(lines[i])) { folderSynced = i; break; }
  return { written, synced, renamed, folderSynced, acted };
}

test('the door TAN and sip.conf are on storage before the door opens and before the host reloads sip.conf (strace)',
  { skip: !hasProgram('strace') && 'strace is not installed (scripts/setup installs it)' }, async (t) => {
    const g = await faultGateway(t, { pictures: 0 });
    const trace = await traceOf(g.host.pid, path.join(g.root, 'tmp', 'host.strace'));
    let lines;
    try {
      // A provisioning that writes sip.conf: the stored account is gone, the next login's
      // provisioning writes it again and has the host reload it.
      fs.writeFileSync(path.join(configDir(g.root), 'sip.conf'), '[general]\ncontext = default\n', { mode: 0o600 });
      const from = g.host.mark();
      await g.cli('dwlbroker relogin');
      await g.host.waitLog(SIP_RELOAD_LINE, { from, timeoutMs: 30000 });
      await g.host.waitLog('--- E_TASK_IMAGE_LIST_PUSH done', { from, timeoutMs: 30000 });
      await g.openProven('app-token-strace');
    } finally {
      lines = await trace.stop();
    }
    const cases = [
      { what: 'the door TAN before the door release', file: path.join(g.root, 'etc', 'door.tan'),
        act: /^\d+\s+write\(\d+<[^>]*\/tmp\/dwellosignal\.fifo>, "DWELLO_DOOR_RELEASE/ },
      { what: 'sip.conf before the host is told to reload it', file: path.join(configDir(g.root), 'sip.conf'),
        act: /^\d+\s+execve\("\/bin\/sh", \["sh", "-c", ".*sip reload/ },
    ];
    for (const c of cases) {
      const o = durableOrder(lines, c.file, c.act);
      const seen = JSON.stringify(o);
      assert.ok(o.acted >= 0, `${c.what}: the act is in the trace`);
      assert.ok(o.renamed >= 0, `${c.what}: the file was replaced by a rename before the act ${seen}`);
      assert.ok(o.written >= 0 && o.written < o.synced, `${c.what}: written, then synced ${seen}`);
      assert.ok(o.synced < o.renamed, `${c.what}: synced before the rename ${seen}`);
      assert.ok(o.folderSynced > o.renamed && o.folderSynced < o.acted, `${c.what}: the folder synced after the rename, before the act ${seen}`);
    }
    await g.ledger.check('after the trace');
  });

// A small tmpfs over ROOT/etc with what the root put there.
function flashOver(root, t) {
  const flash = smallFileSystem(path.join(root, 'etc'), t);
  for (const f of ['lts.secret', 'applts.secret']) fs.chmodSync(path.join(root, 'etc', f), 0o600);
  return flash;
}

test('a full flash keeps the door shut without a stored TAN and signs with the short-term secret it cannot store; the first opening after the space is back opens the door',
  { skip: !AS_ROOT && 'a full file system needs a mount of its own, which only root may make' }, async (t) => {
    let flash;
    const g = await faultGateway(t, { pictures: 0, prepare: (root) => { flash = flashOver(root, t); } });
    await g.openProven('app-token-before');
    const door = path.join(g.root, 'etc', 'door.tan');
    flash.fill();
    const held = fs.readFileSync(door);
    const before = releases(g);
    const from = g.host.mark();
    await g.exec('opendoor,app-token-full,1');
    await g.host.waitLog('the door TAN could not be stored in its file: no proof is taken until it is', { from, timeoutMs: 20000 });
    await g.host.waitLog('the proof is right, but the door TAN that retires it is not stored: refused', { from });
    assert.equal(releases(g), before, 'a door opened without its TAN stored');
    assert.deepEqual(fs.readFileSync(door), held, 'the full flash changed or cut the TAN file');

    // A login while the flash is full: its short-term secret cannot be stored, yet the requests
    // after it are signed with it (none refused, no login brought by a refusal).
    const logins = async () => (await g.requests('/login')).length;
    const refused = async () => (await g.emu.state()).requests.filter((r) => r.auth === 'bad').length;
    const [l0, r0] = [await logins(), await refused()];
    const relogin = g.host.mark();
    await g.cli('dwlbroker relogin');
    await g.host.waitLog('the short-term secret is kept in memory until', { from: relogin, timeoutMs: 20000 });
    await g.host.waitLog('--- E_TASK_IMAGE_LIST_PUSH done', { from: relogin, timeoutMs: 20000 });
    await new Promise((r) => setTimeout(r, 3000));
    assert.equal(await logins(), l0 + 1, 'logins while the flash is full');
    assert.equal(await refused(), r0, 'requests refused for their signature while the flash is full');

    flash.free();
    const back = Date.now();
    await g.exec('opendoor,app-token-back,1');
    await g.doorctl.waitFor('DWELLO_DOOR_RELEASE', { count: before + 1, timeoutMs: 20000 });
    t.diagnostic(`door released ${Date.now() - back} ms after the space came back`);
    assert.notDeepEqual(fs.readFileSync(door), held, 'the TAN file holds the TAN of the opening');
    // One release for the two right proofs since the flash filled up: the refused one opened nothing.
    const proofs = (await g.ledger.proofs()).filter((p) => p.kind === 'door' && p.ok).length;
    assert.equal(releases(g), proofs - 1, 'releases against the verified proofs, the refused one aside');
  });
