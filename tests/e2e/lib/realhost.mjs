// The real PBX (1.8, built by scripts/build-pbx) as the host of an end-to-end scenario, behind the
// same handle as the stand-in's (lib/host.mjs, which hands startHost and rx over to this file
// when DWL_E2E_HOST=real). The PBX runs in the scenario's root:
//   ROOT/opt/asterisk/etc/asterisk/  asterisk.conf (every directory under ROOT), modules.conf
//                                  (the modules the scenarios need, then the scenario's own),
//                                  logger.conf, http.conf and manager.conf (the manager on
//                                  127.0.0.1, a port of its own, the account of pbxhost.conf
//                                  [manager]), extensions.conf (the context that runs a
//                                  dialplan application), sip.conf bound to 127.0.0.1
//   ROOT/opt/asterisk/lib/modules/ links to the PBX's modules, the broker and the sibling
//                                  commands' module (tests/realpbx)
//   ROOT/opt/asterisk/sbin/asterisk  the console client: the real binary with -C, so the
//                                  broker's own "asterisk -rx" command lines reach this PBX
//
// Exports:
//   PBX_DIR                        the installed PBX (DWL_PBX_DIR, else build/pbx-1.8)
//   REAL_MODULE_DIR                where the modules built against its headers are
//                                  (DWL_REAL_MODULE_DIR, else BUILD_DIR/modules)
//   spawnRealHost(root, opts)      writes the root's PBX configuration and starts the PBX;
//                                  -> { proc, managerPort, sipPort } (startHost of lib/host.mjs
//                                  makes the handle and waits for READY_LINE). opts: modules
//                                  (names in REAL_MODULE_DIR, or paths), env, args, sipPort,
//                                  freePort
//   realRx(root, command, opts)    as rx: "asterisk -C ROOT/.../asterisk.conf -rx COMMAND"
//   plainLine(line), READY_LINE    a console line without colour codes; "Asterisk Ready."
//   execApp(handle, app, args)     runs a dialplan application on a channel ("channel originate
//                                  Local/N@dwl-exec application APP ARGS", ARGS quoted so they
//                                  reach it as written) and resolves once the call ended, ok
//                                  false when no such application is registered
//
// Run as a program it starts the real PBX of one root in the foreground (scripts/demo --host real):
//   node tests/e2e/lib/realhost.mjs --root ROOT [--module NAME]... [--sip-port N]
// with the modules of REAL_MODULE_DIR (DWL_BUILD_DIR/modules); SIGTERM and SIGINT stop it with
// "core stop gracefully".
//
// DWL_PBX_PRELOAD: a library the PBX loads first (the sanitizer runtime of an ASan build).
// Under DWL_HOST_RUNNER (qemu-arm) the PBX and its console client run through it with the soft
// limit of open files at 1024 (qemu-user cannot pass descriptor sets past 1024 to select()).
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { BUILD_DIR, SOURCE_DIR } from './world.mjs';

export const PBX_DIR = process.env.DWL_PBX_DIR || path.join(SOURCE_DIR, 'build', 'pbx-1.8');
export const REAL_MODULE_DIR = path.resolve(process.env.DWL_REAL_MODULE_DIR || path.join(BUILD_DIR, 'modules'));
const RUNNER = (process.env.DWL_HOST_RUNNER || '').split(/\s+/).filter(Boolean);
// A sanitizer build's module needs the sanitizer runtime in the uninstrumented PBX, loaded
// first (DWL_PBX_PRELOAD, set by CTest). Leaks are not reported: at exit the report would be
// the PBX's own (the stand-in's runs check the module's).
const PRELOAD = process.env.DWL_PBX_PRELOAD
  ? { LD_PRELOAD: process.env.DWL_PBX_PRELOAD, ASAN_OPTIONS: `detect_leaks=0:${process.env.ASAN_OPTIONS || ''}` } : {};

// The PBX's modules every scenario gets: the dialplan of extensions.conf, local channels and
// the console's originate (a channel for a dialplan application), Verbose (the end of a call in
// the log), the SIP channel driver (reads the sip.conf the broker writes; the connectivity
// check asks the manager about its peer), what a call over it needs (the RTP engine, Dial,
// the alaw and ulaw codecs, DB() for the attached device, Milliwatt as the door's audio with the
// timing source that drives it), and the sibling commands.
const BASE_MODULES = ['pbx_config.so', 'chan_local.so', 'res_clioriginate.so', 'app_verbose.so', 'res_timing_timerfd.so',
  'res_rtp_asterisk.so',
  'codec_alaw.so', 'codec_ulaw.so', 'func_db.so', 'app_dial.so', 'app_milliwatt.so', 'chan_sip.so', 'dwl_siblings.so'];
// Every module of our own the scenarios may load.
const OWN_MODULES = ['app_dwlbroker.so', 'dwl_siblings.so'];

const etcDir = (root) => path.join(root, 'opt', 'asterisk', 'etc', 'asterisk');
const confOf = (root) => path.join(etcDir(root), 'asterisk.conf');
const clientOf = (root) => path.join(root, 'opt', 'asterisk', 'sbin', 'asterisk');
const quoteSh = (w) => `'${w.replace(/'/g, "'\\''")}'`;
const soName = (m) => (m.endsWith('.so') ? path.basename(m) : `${path.basename(m)}.so`);

// The console client and the PBX itself, as one shell command line.
function pbxCommandLine(root) {
  const limit = RUNNER.length ? 'ulimit -Sn 1024; ' : '';
  return `${limit}exec ${[...RUNNER, path.join(PBX_DIR, 'sbin', 'asterisk'), '-C', confOf(root)].map(quoteSh).join(' ')}`;
}

export function realRx(root, command, { timeoutMs = 15000, env = {} } = {}) {
  return new Promise((resolve) => {
    execFile('/bin/sh', ['-c', `${pbxCommandLine(root)} -rx "$1"`, 'asterisk', command],
      { timeout: timeoutMs, env: { ...process.env, DWLBROKER_ROOT: root, ...env } },
      (err, stdout, stderr) => {
        const code = err ? (typeof err.code === 'number' ? err.code : -1) : 0;
        resolve({ code, stdout, stderr });
      });
  });
}

// One section's key = value pairs of an ini text (the first section of that name).
function iniSection(text, name) {
  const out = {};
  let inside = false;
  for (const raw of text.split('\n')) {
    const line = raw.replace(/;.*$/, '').trim();
    const sec = /^\[([^\]]+)\]/.exec(line);
    if (sec) { inside = sec[1] === name; continue; }
    const kv = /^([^=]+?)\s*=>?\s*(.*)$/.exec(line);
    if (inside && kv) out[kv[1].toLowerCase()] = kv[2];
  }
  return out;
}

function readIfThere(file) {
  try { return fs.readFileSync(file, 'utf8'); } catch { return null; }
}

// sip.conf with the SIP driver bound to 127.0.0.1 on a port of its own: a scenario's own
// [general] keys stay where they are, bindaddr and bindport get these values (parallel roots
// would otherwise share 5060 on every address and reach each other's registrations).
function bindSipToLoopback(root, port) {
  const file = path.join(etcDir(root), 'sip.conf');
  const lines = (readIfThere(file) ?? '').split('\n');
  let at = lines.findIndex((l) => l.trim() === '[general]');
  if (at < 0) { lines.unshift('[general]', ''); at = 0; }
  let end = lines.findIndex((l, i) => i > at && /^\s*\[/.test(l));
  if (end < 0) end = lines.length;
  for (const [key, value] of [['bindaddr', '127.0.0.1'], ['bindport', String(port)]]) {
    const i = lines.findIndex((l, j) => j > at && j < end && new RegExp(`^\\s*${key}\\s*=`).test(l));
    if (i >= 0) lines[i] = `${key}=${value}`;
    else { lines.splice(at + 1, 0, `${key}=${value}`); end++; }
  }
  fs.writeFileSync(file, lines.join('\n'), { mode: 0o600 });
}

async function writePbxConfig(root, { modules, sipPort: givenSip, freePort }) {
  const etc = etcDir(root);
  const dirs = {
    astetcdir: etc,
    astmoddir: path.join(root, 'opt', 'asterisk', 'lib', 'modules'),
    astvarlibdir: path.join(root, 'var', 'lib', 'asterisk'),
    astdbdir: path.join(root, 'var', 'lib', 'asterisk'),
    astkeydir: path.join(root, 'var', 'lib', 'asterisk', 'keys'),
    astdatadir: path.join(root, 'var', 'lib', 'asterisk'),
    astagidir: path.join(root, 'var', 'lib', 'asterisk', 'agi-bin'),
    astspooldir: path.join(root, 'var', 'spool', 'asterisk'),
    astrundir: path.join(root, 'var', 'run', 'asterisk'),
    astlogdir: path.join(root, 'var', 'log', 'asterisk'),
  };
  for (const d of Object.values(dirs)) fs.mkdirSync(d, { recursive: true });
  fs.writeFileSync(confOf(root), `[directories]\n${Object.entries(dirs).map(([k, v]) => `${k} => ${v}`).join('\n')}\n\n` +
    '[options]\nverbose = 1\n');

  // The module folder: the PBX's own modules and ours, as links (made afresh at every start).
  const modDir = dirs.astmoddir;
  for (const f of fs.readdirSync(modDir)) fs.rmSync(path.join(modDir, f), { force: true });
  const pbxModules = path.join(PBX_DIR, 'lib', 'asterisk', 'modules');
  for (const f of fs.readdirSync(pbxModules)) fs.symlinkSync(path.join(pbxModules, f), path.join(modDir, f));
  for (const m of OWN_MODULES) {
    const file = path.join(REAL_MODULE_DIR, m);
    if (fs.existsSync(file)) fs.symlinkSync(file, path.join(modDir, m));
  }
  for (const m of modules) {
    if (!m.includes('/')) continue;
    const link = path.join(modDir, soName(m));
    fs.rmSync(link, { force: true });
    fs.symlinkSync(path.resolve(m), link);
  }
  const load = [...BASE_MODULES, ...modules.map(soName)].filter((m, i, all) => all.indexOf(m) === i);
  fs.writeFileSync(path.join(etc, 'modules.conf'), `[modules]\nautoload = no\n${load.map((m) => `load => ${m}`).join('\n')}\n`);
  fs.writeFileSync(path.join(etc, 'logger.conf'), '[general]\ndateformat = %F %T\n\n[logfiles]\n' +
    'console => notice,warning,error,debug,verbose\nmessages => notice,warning,error,debug,verbose\n');

  // The manager: the stand-in's settings of pbxhost.conf [manager] (port 0 or none: a free one).
  // Its HTTP side (the one the broker asks) on that port, its own TCP side on another.
  const mgr = iniSection(readIfThere(path.join(etc, 'pbxhost.conf')) ?? '', 'manager');
  const port = Number(mgr.port) > 0 ? Number(mgr.port) : await freePort();
  fs.writeFileSync(path.join(etc, 'http.conf'), `[general]\nenabled = yes\nbindaddr = 127.0.0.1\nbindport = ${port}\n`);
  // The account may do what the connectivity check asks (SIPshowpeer is a system/reporting
  // action) and nothing more.
  const account = mgr.user && mgr.secret
    ? `\n[${mgr.user}]\nsecret = ${mgr.secret}\nread = system,reporting\nwrite = system,reporting\n` : '';
  fs.writeFileSync(path.join(etc, 'manager.conf'), '[general]\nenabled = yes\nwebenabled = yes\nbindaddr = 127.0.0.1\n' +
    `port = ${await freePort()}\n${account}`);
  fs.writeFileSync(path.join(etc, 'extensions.conf'), EXTENSIONS);
  const sipPort = givenSip || await freePort();
  bindSipToLoopback(root, sipPort);

  const client = clientOf(root);
  fs.mkdirSync(path.dirname(client), { recursive: true });
  // "--root DIR" first, as the stand-in's client takes it, names this root: dropped.
  fs.writeFileSync(client, `#!/bin/sh\n[ "$1" = --root ] && shift 2\n${pbxCommandLine(root)} "$@"\n`, { mode: 0o755 });
  return { managerPort: port, sipPort };
}

// A dialplan application runs on the originating side of a local channel; the other side
// answers and waits, and logs the end of the call when the application is done and hangs up.
// The calls: the door station's doorbell (dwl-door) dials the device the broker attached
// (app/dev_attached), the door's side sends a tone; the cloud's calls to the door arrive in
// quv_in (the context of the cloud's SIP peer), are answered and hear the tone. Every step
// leaves a line in the log; the calls' RTP figures are read with "sip show channelstats".
const EXTENSIONS = `[general]
static = yes

[dwl-exec]
exten => _X!,1,Answer()
 same => n,Wait(3600)
exten => h,1,Verbose(0,dwl-exec done \${CHANNEL})

[dwl-door]
exten => doorbell,1,Verbose(0,doorbell dials \${DB(app/dev_attached)})
 same => n,Dial(\${DB(app/dev_attached)},20)
 same => n,Verbose(0,doorbell done \${DIALSTATUS} \${RTPAUDIOQOSBRIDGED})
exten => h,1,Verbose(0,doorbell hangup \${DIALSTATUS} \${RTPAUDIOQOSBRIDGED})

[quv_in]
exten => _X.,1,Verbose(0,quv_in reached \${EXTEN} on \${CHANNEL})
 same => n,Answer()
 same => n,Milliwatt()
exten => h,1,Verbose(0,quv_in done \${CHANNEL} \${RTPAUDIOQOS})
`;

// ARGS as one console word that reaches the application as written.
const cliWord = (text) => `"${text.replace(/[\\"]/g, '\\$&')}"`;

let calls = 0;
export async function execApp(handle, app, args, { timeoutMs = 20000 } = {}) {
  const id = `${process.pid}${++calls}`;
  const from = handle.mark();
  const r = await handle.rx(`channel originate Local/${id}@dwl-exec application ${app} ${cliWord(args)}`);
  if (r.code !== 0 || r.stdout.trim() !== '') return { ...r, ok: false };
  await handle.waitLog(`dwl-exec done Local/${id}@dwl-exec-`, { from, timeoutMs });
  // The PBX's own warning, in the stand-in's words too, when no such application is registered.
  const missing = `No such application '${app}'`;
  if (handle.hasLog(missing, { from })) return { ...r, stdout: `${missing}\n`, ok: false };
  return { ...r, ok: true };
}

// Starts the PBX in the foreground without colours; its console output (log lines and verbose
// messages) comes on standard output. -> { proc, managerPort, sipPort }
export async function spawnRealHost(root, { modules = [], env = {}, args = [], sipPort, freePort }) {
  if (!fs.existsSync(path.join(PBX_DIR, 'sbin', 'asterisk'))) {
    throw new Error(`no real PBX at ${PBX_DIR}: scripts/build-pbx builds it`);
  }
  const { managerPort, sipPort: boundSip } = await writePbxConfig(root, { modules, sipPort, freePort });
  const proc = spawn('/bin/sh', ['-c', `${pbxCommandLine(root)} -f -n -g "$@"`, 'asterisk', ...args], {
    cwd: root,
    // The console client first on its PATH, as on the gateway (and as the stand-in does), for
    // the broker's command lines that name "asterisk" without its folder.
    env: { ...process.env, DWLBROKER_ROOT: root, PATH: `${path.dirname(clientOf(root))}:${process.env.PATH}`, ...PRELOAD, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  return { proc, managerPort, sipPort: boundSip };
}

// Console text without the terminal's colour sequences (the PBX colours a few texts even with -n).
export const plainLine = (line) => line.replace(/\x1b\[[0-9;]*m/g, '');

// The line the PBX prints once it is fully booted (with its verbose level at 1 or more).
export const READY_LINE = 'Asterisk Ready.';

function loopbackPort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => { const { port } = srv.address(); srv.close(() => resolve(port)); });
  });
}

async function main(argv) {
  let root = null;
  let sipPort;
  const modules = [];
  for (let i = 0; i < argv.length; i++) {
    const value = () => { if (i + 1 >= argv.length) throw new Error(`${argv[i]} needs a value`); return argv[++i]; };
    if (argv[i] === '--root') root = path.resolve(value());
    else if (argv[i] === '--module') modules.push(value());
    else if (argv[i] === '--sip-port') sipPort = Number(value());
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  if (!root) throw new Error('usage: realhost.mjs --root ROOT [--module NAME]... [--sip-port N]');
  const { proc } = await spawnRealHost(root, { modules, sipPort, freePort: loopbackPort });
  proc.stdout.pipe(process.stdout);
  proc.stderr.pipe(process.stderr);
  const stop = () => realRx(root, 'core stop gracefully').then(() => {}, () => proc.kill('SIGKILL'));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  proc.on('exit', (code, signal) => process.exit(code ?? (signal ? 1 : 0)));
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main(process.argv.slice(2)).catch((e) => { process.stderr.write(`realhost: ${e.message}\n`); process.exit(2); });
}
