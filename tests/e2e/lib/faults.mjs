// Helpers of the fault scenarios: a whole gateway (lib/gateway.mjs) whose cloud can die and come
// back, and the ledger that holds the gateway to its doors through it: every release at the door
// controller must answer a proof that an emulator verified, whichever emulator that was.
//
// Exports:
//   faultGateway(t, opts)          -> Promise of the gateway of startGateway(opts) (logged in, door
//                                  and image list sent), stopped when the test ends, with a host exit of 0 and
//                                  no sanitizer report checked then; and, besides its fields:
//     g.emu                        the emulator in service now (restartCloud replaces it)
//     g.ledger                     the door ledger below
//     g.exec(args)                 runs dwellobroker(ARGS) on a channel (host.exec) until it
//                                  ended; on the stand-in its return value is asserted to be 0
//     g.cli(command)               the console output of a CLI command
//     g.command(...bytes)          writes the bytes into the command pipe (never blocks)
//     g.requests(path)             -> the emulator's records of requests to path
//     g.stateIs(n, timeoutMs)      waits until the stored cloud state is n
//     g.restartCloud(between)      retires the emulator's proofs into the ledger, kills it, runs
//                                  between() (if given) while nothing listens, and starts a new
//                                  one on the same port; the new one knows no session
//     g.openProven(token)          opens the door from the dialplan and waits for the release
//                                  and the verified proof it answers
//   releases(g, kind = 'door')     the door controller's DWELLO_DOOR_RELEASE (or LIGHT) lines
//   ledger.check(what)             asserts: releases == door proofs the emulators verified (ok),
//                                  and no proof they answered went unverified unless refused
//   AS_ROOT                        true when the scenario runs as root (and may mount)
//   smallFileSystem(folder, t, { size = '256k' })
//                                  mounts a tmpfs of that size over the folder, with what the
//                                  folder held copied onto it (times kept), unmounted when the
//                                  test ends; -> { fill(), free() }: fill takes every free byte
//                                  with a filler file (ENOSPC for every write that needs room),
//                                  free removes it. Needs root.
//   holdPortClosed(port)           -> Promise of { release() }: a socket bound to the loopback
//                                  port without listening, so connections to it are refused
//                                  and no other program takes the port meanwhile
//   flood(root, fifo, byte)        fills ROOT/tmp/FIFO without blocking until it takes no more;
//                                  the bytes written
//   outageMs()                     the length of the long outage: DWL_OUTAGE_SECONDS, else 60 s
//   REST_CODE_NAMES, CODES, nameOf(code), esc(text)
//                                  the gateway's result codes with their names; CODES: every
//                                  named one and two without a name (-5, 7); esc: RegExp-quoted
//   restErrorFileHolds(g, code)    waits until "dwlbroker show dwlerr" reports the code's name
//   loginAndCourse(g, from)        waits for a login after log line FROM and the image list
//                                  that ends its course (an empty store)
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { startGateway } from './gateway.mjs';
import { REAL } from './host.mjs';
import { startEmulator, waitFor } from './world.mjs';

const SANITIZER = /WARNING: ThreadSanitizer|ERROR: AddressSanitizer|runtime error:/;

export const releases = (g, kind = 'door') =>
  g.doorctl.lines.filter((l) => l.endsWith(kind === 'door' ? ' DWELLO_DOOR_RELEASE' : ' DWELLO_LIGHT_SWITCH')).length;

// A minute, unless DWL_OUTAGE_SECONDS says otherwise (for quick runs).
export function outageMs() {
  const s = Number(process.env.DWL_OUTAGE_SECONDS);
  return (Number.isFinite(s) && s > 0 ? s : 60) * 1000;
}

class DoorLedger {
  constructor(g) {
    this.g = g;
    this.past = []; // the proofs of emulators that are gone
  }

  // Keeps the proofs of the emulator in service before it goes.
  async retire() {
    this.past.push(...(await this.g.emu.state()).proofs);
  }

  async proofs() {
    return [...this.past, ...(await this.g.emu.state()).proofs];
  }

  async check(what = '') {
    const proofs = await this.proofs();
    for (const kind of ['door', 'light']) {
      const verified = proofs.filter((p) => p.kind === kind && p.ok).length;
      assert.equal(releases(this.g, kind), verified, `${what}: ${kind} releases against verified proofs`);
    }
    return proofs;
  }
}

export async function faultGateway(t, opts = {}) {
  const g = await startGateway(opts);
  const emus = [g.emu];
  // The login's course ends with the image list (and the pictures it names): start from there.
  await g.host.waitLog('--- E_TASK_IMAGE_LIST_PUSH done', { timeoutMs: 30000 });
  t.after(async () => {
    try {
      const r = await g.host.stop();
      assert.equal(r.code, 0, `host exit ${JSON.stringify(r)}`);
      assert.ok(!g.host.hasLog(SANITIZER), 'sanitizer report');
    } finally {
      await g.stop();
      for (const e of emus) await e.stop();
    }
  });
  g.ledger = new DoorLedger(g);
  g.exec = async (args) => {
    const r = await g.host.exec('dwellobroker', args);
    assert.ok(r.ok, `dwellobroker(${args}): ${r.stdout}${r.stderr}`);
    if (!REAL) assert.match(r.stdout, /dwellobroker returned 0/, `dialplan exec ${args}: ${r.stdout}`);
  };
  g.cli = async (command) => (await g.host.rx(command)).stdout;
  g.command = (...bytes) => {
    const fd = fs.openSync(path.join(g.root, 'tmp', 'cmd.fifo'), fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
    try { fs.writeSync(fd, Buffer.from(bytes)); } finally { fs.closeSync(fd); }
  };
  g.requests = async (p) => (await g.emu.state()).requests.filter((r) => r.path === p);
  g.stateIs = (n, timeoutMs = 20000) =>
    waitFor(async () => (await g.cloudState()) === n, { timeoutMs, intervalMs: 100, what: `cloud state ${n}` });
  g.restartCloud = async (between) => {
    const { port } = g.emu;
    await g.ledger.retire();
    await g.emu.kill();
    if (between) await between(port);
    g.emu = await startEmulator(g.root, { port, ...(REAL ? { sipPort: g.sipPort } : {}) });
    emus.push(g.emu);
    return g.emu;
  };
  g.openProven = async (token = 'app-token') => {
    const want = releases(g) + 1;
    const proofs = (await g.ledger.proofs()).filter((p) => p.kind === 'door' && p.ok).length + 1;
    await g.exec(`opendoor,${token},1`);
    await g.doorctl.waitFor('DWELLO_DOOR_RELEASE', { count: want, timeoutMs: 20000 });
    await waitFor(async () => (await g.ledger.proofs()).filter((p) => p.kind === 'door' && p.ok).length >= proofs,
      { what: 'the verified proof of the opening' });
  };
  return g;
}

export const AS_ROOT = process.getuid?.() === 0;

export function smallFileSystem(folder, t, { size = '256k' } = {}) {
  const kept = `${folder}.kept`;
  fs.mkdirSync(folder, { recursive: true });
  fs.cpSync(folder, kept, { recursive: true, preserveTimestamps: true });
  execFileSync('mount', ['-t', 'tmpfs', '-o', `size=${size},mode=0755`, 'tmpfs', folder]);
  t.after(() => { try { execFileSync('umount', ['-l', folder]); } catch { /* gone already */ } });
  fs.cpSync(kept, folder, { recursive: true, preserveTimestamps: true });
  fs.rmSync(kept, { recursive: true, force: true });
  const filler = path.join(folder, '.filler');
  return {
    fill() {
      const fd = fs.openSync(filler, 'a');
      const block = Buffer.alloc(4096);
      try {
        for (const bytes of [block.length, 1]) {
          try {
            for (;;) fs.writeSync(fd, block, 0, bytes);
          } catch (e) {
            if (e.code !== 'ENOSPC') throw e;
          }
        }
      } finally {
        fs.closeSync(fd);
      }
    },
    free() { fs.rmSync(filler, { force: true }); },
  };
}

export function holdPortClosed(port) {
  // perl is part of every Debian system; node cannot bind a socket without listening.
  // SO_REUSEADDR: the port may still have connections of the cloud that died in TIME_WAIT.
  const script = 'use Socket; socket(S, PF_INET, SOCK_STREAM, 0) or die "socket: $!";' +
    'setsockopt(S, SOL_SOCKET, SO_REUSEADDR, 1) or die "setsockopt: $!";' +
    'bind(S, sockaddr_in($ARGV[0], inet_aton("127.0.0.1"))) or die "bind: $!"; $| = 1; print "held\\n"; <STDIN>;';
  const proc = spawn('perl', ['-e', script, String(port)], { stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  proc.stdout.on('data', (d) => { out += d; });
  proc.stderr.on('data', (d) => { err += d; });
  const exited = new Promise((r) => proc.once('exit', r));
  const release = async () => {
    if (proc.exitCode === null && proc.signalCode === null) {
      proc.stdin.end();
      await exited;
    }
  };
  process.once('exit', () => { try { proc.kill('SIGKILL'); } catch { /* gone */ } });
  return waitFor(() => {
    if (proc.exitCode !== null) throw new Error(`cannot hold port ${port}: ${err}`);
    return out.includes('held');
  }, { what: `port ${port} held` }).then(() => ({ release }));
}


export const REST_CODE_NAMES = {
  [-1]: 'E_RESTCODE_EINVLOGIN', [-2]: 'E_RESTCODE_ENOLOGIN', [-3]: 'E_RESTCODE_EINVID', [-4]: 'E_RESTCODE_ENOPERM',
  [-6]: 'E_RESTCODE_EINVVERSION', [-7]: 'E_RESTCODE_EINVSIGNATURE', [-12]: 'E_RESTCODE_EFILENOTFOUND',
  [-13]: 'E_RESTCODE_EINVALIDIMGDATA', [-14]: 'E_RESTCODE_WAIT', [-15]: 'E_RESTCODE_REGAPPTIMEOUT',
  [-19]: 'E_RESTCODE_EDEVICE_ALREADY_REGISTERED', [-21]: 'E_RESTCODE_INVALID_ARGUMENTS',
  [-22]: 'E_RESTCODE_EINVTOKEN', [-999]: 'E_RESTCODE_INTERNAL_ERROR', [-1000]: 'E_RESTCODE_LOCAL_ERROR',
  [-1001]: 'E_RESTCODE_LOCAL_ERR_RESOURCE', [-1002]: 'E_RESTCODE_LOCAL_ERR_NETWORK',
  [-1003]: 'E_RESTCODE_LOCAL_ERR_PHASE_1', [-1004]: 'E_RESTCODE_LOCAL_ERR_PHASE_2', [-1005]: 'E_RESTCODE_CERT_FAILED',
};
// Every named code, and two without a name (a gap of the table and a positive one).
export const CODES = [...Object.keys(REST_CODE_NAMES).map(Number).sort((a, b) => b - a), -5, 7];
export const nameOf = (code) => REST_CODE_NAMES[code] || 'unknown error';
export const esc = (text) => text.replace(/[()[\]\\^$.|?*+{}]/g, '\\$&');

// The cloud's answer, read back through the installer's view of the REST error file.
export async function restErrorFileHolds(g, code) {
  const from = g.host.mark();
  await g.cli('dwlbroker show dwlerr');
  await g.host.waitLog(`Dwello broker error: ${nameOf(code)}`, { from });
}

// A login and its course: the course is over once the image list after that login is answered
// (the store is empty). Rows wait for it, as a successful answer of the course would set the
// state of the next row back to 5.
export async function loginAndCourse(g, from) {
  await g.host.waitLog('--- login done (statecode 0)----', { from, timeoutMs: 30000 });
  const lines = g.host.lines();
  let at = lines.length - 1;
  while (at > from && !lines[at].includes('--- login done (statecode 0)----')) at--;
  await g.host.waitLog('--- E_TASK_IMAGE_LIST_PUSH done', { from: at, timeoutMs: 30000 });
}
