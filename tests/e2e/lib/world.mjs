// The world around the gateway, for end-to-end scenarios: a temporary root laid out like the
// gateway's file system, the test certificates, the QUV service emulator, the door and light
// controller's signal pipe and the video source.
//
// Exports:
//   SOURCE_DIR                     the repository (DWL_SOURCE_DIR, else found from this file)
//   BUILD_DIR                      DWL_BUILD_DIR, else SOURCE_DIR/build/default
//   certs()                        -> { dir, ca, server, 'other-ca-server', 'wrong-host', expired }
//                                  each certificate entry { cert, key } (paths); made once per
//                                  process with sim/certs/make into a temporary cache folder
//   makeRoot({ keep })             -> ROOT (a path). A fresh temporary folder with tmp/, etc/,
//                                  etc/ca/, etc/init.d/, data/, data/pic_storage/,
//                                  opt/asterisk/etc/asterisk/, opt/asterisk/sbin/,
//                                  var/lib/asterisk/, var/log/asterisk/, var/run/asterisk/;
//                                  random 32-byte etc/lts.secret and etc/applts.secret (0600);
//                                  the test CA as etc/ca/cacert.pem; etc/init.d/ntpc, a stand-in
//                                  of the time client's init script that appends a line to
//                                  tmp/ntpc.ran. Removed when the process exits, unless keep is
//                                  true or DWL_KEEP_ROOT is set.
//   removeRoot(ROOT)               removes it now
//   readSecret(ROOT, name)         -> Buffer, the file ROOT/etc/NAME (for example 'sts.secret')
//   tanFingerprint(bufOrPath)      -> the emulator's mark of a TAN (state.tans.door etc.): the
//                                  first 16 hex digits of SHA-256 of its 32 bytes
//   startEmulator(ROOT, { cert = 'server', verbose = false, port = 0, sipPort, sipEvents })
//                                  -> Promise of an emulator handle (port: a fixed port, for
//                                  a cloud that comes back where it was; sipPort: the SIP
//                                  peer's port its provisioning names, default 5060; sipEvents:
//                                  the cloud SIP server's event log, for the application's
//                                  view); ROOT may
//                                  be a list of roots, one gateway each (a fleet):
//        port, baseUrl ('https://127.0.0.1:PORT/quv'), httpUrl ('http://127.0.0.1:PORT/quv'),
//        state({ tail, gateway })  -> Promise of the state JSON (GET /_sim/state); with tail N
//                                  every list holds only its last N entries (counts: totals);
//                                  of a fleet, the summary, or with gateway (a udid or "#N")
//                                  that gateway's state; summary: true, the summary also of
//                                  one gateway (costSince N: the cost of requests N and later)
//        outage(seconds)           POST /_sim/outage: connections refused for that long
//        sip(account)              POST /_sim/sip: the SIP account ({ sipName, sipPassword,
//                                  sipHost, sipPort }, texts; the keys given) the provisioning
//                                  hands out from now on
//        script(path, next, { append })  POST /_sim/script
//        reset({ session })        POST /_sim/reset
//        waitState(pred, { timeoutMs, what, tail })  polls state() until pred(state) is truthy and
//                                  resolves to that state; rejects with the last state on time-out
//        output()                  what the emulator wrote on standard error so far
//        stop()                    -> Promise; SIGTERM, then SIGKILL after 3 s
//        kill()                    -> Promise; SIGKILL at once (a cloud that dies)
//   openSignalFifo(ROOT)           -> reader of ROOT/tmp/dwellosignal.fifo (made 0666 if missing):
//        signals                   [{ time, signal }] so far
//        waitFor(signal, { count = 1, timeoutMs })  resolves when `count` such signals arrived
//        close()
//   flood(ROOT, FIFO, BYTE)        -> bytes written: fills ROOT/tmp/FIFO with BYTE, without
//                                  blocking, until the pipe takes no more
//   startDoorctl(ROOT)             -> { lines, ready(), waitFor(signal, { count, timeoutMs }), stop() }
//                                  runs sim/doorctl; lines are its output lines "TIME SIGNAL";
//                                  ready() resolves once it holds the pipe open for reading
//   runVsource(ROOT, { rate, count, size, wait })  -> Promise of { code, stderr }: sim/vsource
//   waitFor(fn, { timeoutMs = 10000, intervalMs = 25, what })  bounded polling of an
//                                  (async) condition; resolves to its first truthy value. Every
//                                  bound is multiplied by DWL_TIME_SCALE (default 1): the host
//                                  of a cross build runs emulated, several times slower
//   TIME_SCALE                     that factor, for a scenario's own waits (a quiet spell, say)
//   openssl(args, input)           -> Buffer: the openssl tool's output for ARGS with INPUT on
//                                  its standard input; throws when it fails. The third
//                                  implementation of the crypto, for test vectors
//   aesCbc(plain, key, iv, { pad = true })  -> Buffer: `openssl enc -aes-256-cbc` of PLAIN
//                                  (pad false: -nopad, PLAIN whole blocks)

import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import pipes from '../../../sim/pipes.js';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = process.env.DWL_SOURCE_DIR || path.resolve(HERE, '..', '..', '..');
export const BUILD_DIR = process.env.DWL_BUILD_DIR || path.join(SOURCE_DIR, 'build', 'default');

const CERT_NAMES = ['server', 'other-ca-server', 'wrong-host', 'expired'];
const children = new Set();
const roots = new Set();

process.on('exit', () => {
  for (const c of children) {
    try { c.kill('SIGKILL'); } catch { /* already gone */ }
  }
  if (!process.env.DWL_KEEP_ROOT) {
    for (const r of roots) fs.rmSync(r, { recursive: true, force: true });
  }
});

export const TIME_SCALE = Number(process.env.DWL_TIME_SCALE) > 0 ? Number(process.env.DWL_TIME_SCALE) : 1;

export async function waitFor(fn, { timeoutMs = 10000, intervalMs = 25, what = 'condition' } = {}) {
  timeoutMs *= TIME_SCALE;
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() >= deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}

export function openssl(args, input) {
  const r = spawnSync('openssl', args, { input });
  if (r.status !== 0) throw new Error(`openssl ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

export function aesCbc(plain, key, iv, { pad = true } = {}) {
  return openssl(['enc', '-aes-256-cbc', ...(pad ? [] : ['-nopad']), '-K', key.toString('hex'),
    '-iv', iv.toString('hex')], plain);
}

let certCache = null;
export function certs() {
  if (certCache) return certCache;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dwlcerts-'));
  roots.add(dir);
  execFileSync(path.join(SOURCE_DIR, 'sim', 'certs', 'make'), [dir], { stdio: ['ignore', 'ignore', 'inherit'] });
  certCache = { dir, ca: path.join(dir, 'ca.pem') };
  for (const n of CERT_NAMES) certCache[n] = { cert: path.join(dir, `${n}.pem`), key: path.join(dir, `${n}.key`) };
  return certCache;
}

const ROOT_DIRS = ['tmp', 'etc', 'etc/ca', 'etc/init.d', 'data', 'data/pic_storage', 'opt/asterisk/etc/asterisk',
  'opt/asterisk/sbin', 'var/lib/asterisk', 'var/log/asterisk', 'var/run/asterisk'];

export function makeRoot({ keep = false } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'dwlroot-'));
  if (!keep) roots.add(root);
  for (const d of ROOT_DIRS) fs.mkdirSync(path.join(root, d), { recursive: true });
  for (const name of ['lts.secret', 'applts.secret']) {
    fs.writeFileSync(path.join(root, 'etc', name), randomBytes(32), { mode: 0o600 });
  }
  fs.copyFileSync(certs().ca, path.join(root, 'etc', 'ca', 'cacert.pem'));
  const ntpc = path.join(root, 'etc', 'init.d', 'ntpc');
  fs.writeFileSync(ntpc, '#!/bin/sh\n# stand-in of the network time client\'s init script\n' +
    'echo "started $*" >> "$(dirname "$0")/../../tmp/ntpc.ran"\n', { mode: 0o755 });
  return root;
}

export function removeRoot(root) {
  roots.delete(root);
  fs.rmSync(root, { recursive: true, force: true });
}

export function readSecret(root, name) {
  return fs.readFileSync(path.join(root, 'etc', name));
}

export function tanFingerprint(bufOrPath) {
  const buf = Buffer.isBuffer(bufOrPath) ? bufOrPath : fs.readFileSync(bufOrPath);
  const tan = Buffer.alloc(32);
  buf.copy(tan, 0, 0, Math.min(32, buf.length));
  return createHash('sha256').update(tan).digest('hex').slice(0, 16);
}

function control(port, method, p, body) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? null : Buffer.from(JSON.stringify(body));
    const req = http.request({
      host: '127.0.0.1', port, path: p, method, agent: false,
      headers: data ? { 'Content-Type': 'application/json', 'Content-Length': data.length } : {},
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let json;
        try { json = JSON.parse(text); } catch { json = { error: text }; }
        if (res.statusCode !== 200) reject(new Error(`${method} ${p}: ${res.statusCode} ${json.error || text}`));
        else resolve(json);
      });
    });
    req.setTimeout(10000, () => req.destroy(new Error(`${method} ${p}: no answer`)));
    req.on('error', reject);
    req.end(data || undefined);
  });
}

export function startEmulator(root, { cert = 'server', verbose = false, port: fixedPort = 0, sipPort, sipEvents } = {}) {
  const c = certs();
  if (!c[cert]) throw new Error(`unknown certificate ${cert}; one of ${CERT_NAMES.join(', ')}`);
  const roots = Array.isArray(root) ? root : [root];
  const args = [path.join(SOURCE_DIR, 'sim', 'quv', 'server.js'), ...roots.flatMap((r) => ['--root', r]),
    '--port', String(fixedPort), '--cert', c[cert].cert, '--key', c[cert].key];
  if (verbose) args.push('--verbose');
  if (sipPort) args.push('--sip-port', String(sipPort));
  if (sipEvents) args.push('--sip-events', sipEvents);
  const proc = spawn(process.execPath, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  children.add(proc);
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((r) => proc.once('exit', (code, sig) => { children.delete(proc); r({ code, sig }); }));
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => { proc.kill('SIGKILL'); reject(new Error(`emulator did not start: ${stderr}`)); }, 10000);
    exited.then(({ code }) => { clearTimeout(timer); reject(new Error(`emulator exited (${code}): ${stderr}`)); });
    proc.stdout.on('data', (d) => {
      out += d;
      const m = /listening (\d+)\n/.exec(out);
      if (!m) return;
      clearTimeout(timer);
      const port = Number(m[1]);
      const emu = {
        port,
        proc,
        baseUrl: `https://127.0.0.1:${port}/quv`,
        httpUrl: `http://127.0.0.1:${port}/quv`,
        state: ({ tail, gateway, summary, costSince } = {}) => {
          const q = new URLSearchParams();
          if (tail !== undefined) q.set('tail', String(tail));
          if (gateway !== undefined) q.set('gateway', gateway);
          if (summary) q.set('summary', '');
          if (costSince !== undefined) q.set('costsince', String(costSince));
          return control(port, 'GET', `/_sim/state${q.size ? `?${q}` : ''}`);
        },
        outage: (seconds) => control(port, 'POST', '/_sim/outage', { seconds }),
        sip: (account) => control(port, 'POST', '/_sim/sip', account),
        script: (p, next, { append = false } = {}) => control(port, 'POST', '/_sim/script', { path: p, next, append }),
        reset: ({ session = false } = {}) => control(port, 'POST', '/_sim/reset', { session }),
        waitState: async (pred, { timeoutMs = 10000, what = 'emulator state', tail } = {}) => {
          let last = null;
          try {
            return await waitFor(async () => { last = await emu.state({ tail }); return pred(last) ? last : null; },
              { timeoutMs, intervalMs: 50, what });
          } catch (e) {
            e.message += `\nlast state: ${JSON.stringify(last).slice(0, 4000)}`;
            throw e;
          }
        },
        output: () => stderr,
        kill: async () => {
          if (proc.exitCode !== null || proc.signalCode !== null) return;
          proc.kill('SIGKILL');
          await exited;
        },
        stop: async () => {
          if (proc.exitCode !== null || proc.signalCode !== null) return;
          proc.kill('SIGTERM');
          const t = setTimeout(() => proc.kill('SIGKILL'), 3000);
          await exited;
          clearTimeout(t);
        },
      };
      resolve(emu);
    });
  });
}

function signalWaiter(list, pick) {
  return (signal, { count = 1, timeoutMs = 10000 } = {}) =>
    waitFor(() => list.filter((e) => pick(e) === signal).length >= count, { timeoutMs, what: `${count} × ${signal}` });
}

export function flood(root, fifo, byte) {
  const fd = fs.openSync(path.join(root, 'tmp', fifo), fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
  const block = Buffer.alloc(4096, byte);
  let total = 0;
  try {
    for (;;) total += fs.writeSync(fd, block);
  } catch (e) {
    if (e.code !== 'EAGAIN') throw e;
  } finally {
    fs.closeSync(fd);
  }
  return total;
}

export function openSignalFifo(root) {
  const signals = [];
  const { socket } = pipes.readSignals(path.join(root, 'tmp', 'dwellosignal.fifo'),
    (signal) => signals.push({ time: new Date().toISOString(), signal: signal.toString('latin1') }));
  socket.unref();
  socket.on('error', () => {});
  return { signals, waitFor: signalWaiter(signals, (e) => e.signal), close: () => socket.destroy() };
}

export function startDoorctl(root) {
  const proc = spawn(path.join(SOURCE_DIR, 'sim', 'doorctl'), [root], { stdio: ['ignore', 'pipe', 'pipe'] });
  children.add(proc);
  proc.once('exit', () => children.delete(proc));
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr += d; });
  const lines = [];
  let buf = '';
  proc.stdout.on('data', (d) => {
    buf += d;
    let i;
    while ((i = buf.indexOf('\n')) >= 0) {
      lines.push(buf.slice(0, i));
      buf = buf.slice(i + 1);
    }
  });
  return {
    proc,
    lines,
    ready: () => waitFor(() => stderr.includes('doorctl: reading '), { what: `doorctl reading the signal pipe: ${stderr}` }),
    waitFor: signalWaiter(lines, (l) => l.split(' ')[1]),
    stop: () => new Promise((r) => {
      if (proc.exitCode !== null || proc.signalCode !== null) { r(); return; }
      proc.once('exit', () => r());
      proc.kill('SIGTERM');
    }),
  };
}

export function runVsource(root, { rate = 10, count = 10, size, wait } = {}) {
  const args = [root, '--rate', String(rate), '--count', String(count)];
  if (size !== undefined) args.push('--size', String(size));
  if (wait !== undefined) args.push('--wait', String(wait));
  const proc = spawn(path.join(SOURCE_DIR, 'sim', 'vsource'), args, { stdio: ['ignore', 'ignore', 'pipe'] });
  children.add(proc);
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr += d; });
  return new Promise((resolve) => proc.once('exit', (code) => { children.delete(proc); resolve({ code, stderr }); }));
}
