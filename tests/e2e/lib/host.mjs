// The PBX host stand-in (pbxhost) for end-to-end scenarios: start it in a root with modules,
// run console commands through "-rx", wait for log lines, stop it.
//
// Exports:
//   PBXHOST                        path of the pbxhost program (BUILD_DIR/bin/pbxhost)
//   modulePath(name)               BUILD_DIR/modules/NAME.so ('app_dwlbroker' or 'app_dwlbroker.so')
//   configDir(root)                ROOT/opt/asterisk/etc/asterisk
//   writeConfig(root, name, text)  writes a host configuration file (dwlbroker.conf, sip.conf,
//                                  pbxhost.conf, ...) into configDir(root)
//   hostCommand(args)              -> [program, args] that run pbxhost with ARGS (see DWL_HOST_RUNNER)
//   consoleClientOf(root)          the program the host links as ROOT/opt/asterisk/sbin/asterisk
//   freePort()                     -> Promise of a loopback port that was free a moment ago: for a
//                                  scenario whose module talks to the manager, write it as
//                                  [manager] port in pbxhost.conf and as mgr_port in
//                                  dwlbroker.conf before startHost (or start the host first and
//                                  "module load" the module once handle.managerPort is known)
//   consoleCommand(root, command)  -> Promise of the output text: one console command over the
//                                  running host's console socket, as "-rx" sends it, without a
//                                  process for each (for many commands in a short time)
//   rx(root, command, { timeoutMs = 15000, env })
//                                  -> Promise of { code, stdout, stderr }: "pbxhost --root ROOT -rx"
//   LOADER_ERROR                   RegExp of the host's ERROR lines about what a module left
//                                  behind at unload or decline (CLI entries, applications,
//                                  scheduler threads, threads) and about scheduler misuse (a
//                                  destroy of NULL or from the thread's own callback)
//   startHost(root, { modules = [], env = {}, args = [], console = false, readyTimeoutMs = 15000,
//                     allowLoaderErrors = false, sipPort })
//                                  -> Promise of a host handle, resolved once the host has loaded
//                                  its modules ("Host ready" in its log). Unless allowLoaderErrors,
//                                  handle.stop() rejects when the host logged a LOADER_ERROR line
//                                  (the PBX would crash on such leftovers). modules are names (looked
//                                  up with modulePath) or paths. When ROOT has no pbxhost.conf,
//                                  one with "[manager] port = 0" is written (a free port, so
//                                  scenarios run in parallel); write your own before starting
//                                  for an account ("user", "secret"), [sip] or [siblings].
//                                  sipPort (real PBX): the port its SIP driver binds, else a free one
//     handle.root, handle.proc, handle.pid
//     handle.managerPort           the manager's port (0 when it does not listen)
//     handle.sipPort               the real PBX's SIP port on 127.0.0.1, which it writes into
//                                  the [general] section of sip.conf with bindaddr at start (0 on
//                                  the stand-in, which leaves sip.conf alone)
//     handle.exec(app, args, opts) runs the dialplan application (stand-in: "dialplan exec APP
//                                  ARGS"; real PBX: on a local channel through "channel
//                                  originate"), resolves to { code, stdout, stderr, ok } once
//                                  the call ended; only the stand-in prints "APP returned N"
//     handle.rx(command, opts)     as rx() above, for this host
//     handle.lines()               every log line the host wrote on standard error so far
//     handle.mark()                the number of lines so far, for waitLog's "from"
//     handle.waitLog(textOrRegExp, { timeoutMs = 10000, from = 0, count = 1 })
//                                  bounded wait until `count` lines from index `from` on contain
//                                  the text (or match the RegExp); resolves to the last such line,
//                                  rejects with the recent lines on time-out or when the host exits
//     handle.hasLog(textOrRegExp, { from = 0 })  true when such a line is there already
//     handle.exited                Promise of { code, signal } when the process ends
//     handle.waitModule(name, 'loaded'|'declined'|'unloaded', { from, timeoutMs })
//                                  bounded wait until the host loaded, saw decline or unloaded
//                                  module NAME (without .so), by its log or, where the real PBX
//                                  logs nothing, by its console
//     handle.stop({ signal = 'SIGTERM', timeoutMs = 10000 })
//                                  -> Promise of { code, signal, killed }: sends the signal, waits
//                                  (bounded), then SIGKILL (killed: true); rejects on LOADER_ERROR
//                                  lines (see above)
// Hosts still running when the test process exits are killed.
//
// DWL_E2E_HOST=real (HOST 'real', REAL true): startHost and rx run the real PBX instead
// (lib/realhost.mjs), with the same handle. Its SIGTERM/SIGINT stop is "core stop gracefully"
// (every module unloaded, as the stand-in does on those signals); its log lines are its console
// lines ("[DATE TIME] LEVEL[TID]: FILE:LINE FUNCTION: MESSAGE" and plain verbose messages).
//
// DWL_HOST_RUNNER (for example "qemu-arm"): the host and its console client are run through this
// program (words split at blanks), for a build of another architecture. The host then links
// ROOT/opt/asterisk/sbin/asterisk to a small script that runs the console client the same way
// (PBXHOST_CONSOLE_CLIENT), so the module's own "asterisk -rx" command lines reach it too.

import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

import { READY_LINE, execApp, plainLine, realRx, spawnRealHost } from './realhost.mjs';
import { BUILD_DIR, waitFor } from './world.mjs';

// The host of the scenarios: 'standin' (pbxhost) or 'real' (the real PBX, lib/realhost.mjs),
// from DWL_E2E_HOST.
export const HOST = process.env.DWL_E2E_HOST === 'real' ? 'real' : 'standin';
export const REAL = HOST === 'real';
// The log line of a "sip reload": the stand-in only logs the command, the real PBX's SIP
// driver reloads.
export const SIP_RELOAD_LINE = REAL ? 'Reloading SIP' : 'sibling: sip reload';

export const PBXHOST = path.join(BUILD_DIR, 'bin', 'pbxhost');
const RUNNER = (process.env.DWL_HOST_RUNNER || '').split(/\s+/).filter(Boolean);

// The program and arguments that run pbxhost with ARGS: [program, args].
export function hostCommand(args) {
  return RUNNER.length ? [RUNNER[0], [...RUNNER.slice(1), PBXHOST, ...args]] : [PBXHOST, args];
}

// The program the host links as ROOT/opt/asterisk/sbin/asterisk: pbxhost itself, or with
// RUNNER a script in ROOT that runs it through RUNNER.
export function consoleClientOf(root) {
  return RUNNER.length ? path.join(root, 'opt', 'asterisk', 'sbin', 'pbxhost-client') : PBXHOST;
}

function writeConsoleClient(root) {
  const file = consoleClientOf(root);
  const quote = (w) => `'${w.replace(/'/g, "'\\''")}'`;
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, `#!/bin/sh\nexec ${[...RUNNER, PBXHOST].map(quote).join(' ')} "$@"\n`, { mode: 0o755 });
  return file;
}

export const LOADER_ERROR = new RegExp(
  String.raw`ERROR\[\d+\] \S+ \S+: (Module '[^']+' (unloaded|declined|failed) with .* still (registered|running)` +
  String.raw`|Module '[^']+' is closed while a call|ast_sched_thread_destroy called with NULL` +
  String.raw`|Scheduler context \S+ destroyed from one of its own callbacks)`);

const running = new Set();
process.on('exit', () => {
  for (const p of running) {
    try { p.kill('SIGKILL'); } catch { /* already gone */ }
  }
});

export function modulePath(name) {
  return path.join(BUILD_DIR, 'modules', name.endsWith('.so') ? name : `${name}.so`);
}

export function configDir(root) {
  return path.join(root, 'opt', 'asterisk', 'etc', 'asterisk');
}

export function writeConfig(root, name, text) {
  fs.mkdirSync(configDir(root), { recursive: true });
  fs.writeFileSync(path.join(configDir(root), name), text);
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export function consoleCommand(root, command) {
  return new Promise((resolve, reject) => {
    const s = net.connect(path.join(root, 'var', 'run', 'asterisk', 'asterisk.ctl'));
    let out = '';
    s.setEncoding('utf8');
    s.setTimeout(15000, () => s.destroy(new Error(`console: no answer to ${command}`)));
    s.on('connect', () => s.write(`${command}\n`));
    s.on('data', (d) => { out += d; });
    s.on('end', () => resolve(out));
    s.on('error', reject);
  });
}

export function rx(root, command, { timeoutMs = 15000, env = {} } = {}) {
  if (REAL) return realRx(root, command, { timeoutMs, env });
  return new Promise((resolve) => {
    const [prog, args] = hostCommand(['--root', root, '-rx', command]);
    execFile(prog, args,
      { timeout: timeoutMs, env: { ...process.env, DWLBROKER_ROOT: root, ...env } },
      (err, stdout, stderr) => {
        const code = err ? (typeof err.code === 'number' ? err.code : -1) : 0;
        resolve({ code, stdout, stderr });
      });
  });
}

function matches(line, what) {
  return what instanceof RegExp ? what.test(line) : line.includes(what);
}

export async function startHost(root, { modules = [], env = {}, args = [], console = false, readyTimeoutMs = 15000,
  allowLoaderErrors = false, sipPort } = {}) {
  if (!fs.existsSync(path.join(configDir(root), 'pbxhost.conf'))) {
    writeConfig(root, 'pbxhost.conf', '[manager]\nport = 0\n');
  }
  let proc;
  let real = { managerPort: 0, sipPort: 0 };
  if (REAL) {
    real = await spawnRealHost(root, { modules, env, args, sipPort, freePort });
    ({ proc } = real);
  } else {
    const argv = ['--root', root];
    for (const m of modules) argv.push('--module', m.includes('/') ? m : modulePath(m));
    if (console) argv.push('-c');
    argv.push(...args);
    const runnerEnv = RUNNER.length ? { PBXHOST_CONSOLE_CLIENT: writeConsoleClient(root) } : {};
    const [prog, progArgs] = hostCommand(argv);
    proc = spawn(prog, progArgs, {
      env: { ...process.env, DWLBROKER_ROOT: root, ...runnerEnv, ...env },
      stdio: [console ? 'pipe' : 'ignore', 'pipe', 'pipe'],
    });
  }
  running.add(proc);
  const lines = [];
  // The stand-in logs on standard error; the real PBX's console is its standard output.
  const collect = (stream) => {
    let partial = '';
    stream.setEncoding('utf8');
    stream.on('data', (chunk) => {
      partial += chunk;
      const parts = partial.split('\n');
      partial = parts.pop();
      lines.push(...(REAL ? parts.map(plainLine) : parts));
    });
    stream.on('end', () => { if (partial) lines.push(partial); partial = ''; });
  };
  collect(proc.stderr);
  if (REAL) collect(proc.stdout);
  else proc.stdout.resume();
  let done = null;
  const exited = new Promise((resolve) => {
    proc.on('exit', (code, signal) => {
      running.delete(proc);
      done = { code, signal };
      resolve(done);
    });
  });

  const hits = (what, from) => lines.slice(from).filter((l) => matches(l, what));
  const handle = {
    root,
    proc,
    pid: proc.pid,
    managerPort: 0,
    sipPort: real.sipPort,
    exited,
    rx: (command, opts) => rx(root, command, opts),
    lines: () => lines.slice(),
    mark: () => lines.length,
    hasLog: (what, { from = 0 } = {}) => hits(what, from).length > 0,
    async waitLog(what, { timeoutMs = 10000, from = 0, count = 1 } = {}) {
      try {
        return await waitFor(() => {
          const h = hits(what, from);
          if (h.length >= count) return h[h.length - 1];
          if (done) throw new Error(`pbxhost exited (${JSON.stringify(done)})`);
          return null;
        }, { timeoutMs, what: `log line ${what}` });
      } catch (e) {
        e.message += `\nlast log lines:\n${lines.slice(-30).join('\n')}`;
        throw e;
      }
    },
    // The dialplan application APP with ARGS on a channel of its own; resolves once the call
    // ended, to { code, stdout, stderr, ok }: ok when the host ran it (the stand-in prints the
    // application's return value, "APP returned N", in stdout; the real PBX prints nothing).
    async exec(app, args, opts) {
      if (REAL) return execApp(handle, app, args, opts);
      const r = await handle.rx(`dialplan exec ${app} ${args}`, opts);
      return { ...r, ok: new RegExp(`^${app} returned -?\\d+$`, 'm').test(r.stdout) };
    },
    // Waits until module NAME (without .so) was loaded, declined or unloaded, after log line
    // FROM. The stand-in logs each; the real PBX logs the load only ("NAME.so => (...)" at
    // start-up, "Loaded NAME.so => (...)" later), so there a declined module is one whose
    // console commands are not there, and an unloaded one is no longer listed.
    async waitModule(name, event, { from = 0, timeoutMs = 10000 } = {}) {
      if (!REAL) {
        const line = { loaded: `Loaded module ${name}`, declined: `Module '${name}' declined to load`,
          unloaded: `Unloaded module '${name}'` }[event];
        return handle.waitLog(line, { from, timeoutMs });
      }
      if (event === 'loaded') return handle.waitLog(new RegExp(`(^|\\s)${name}\\.so => \\(`), { from, timeoutMs });
      const gone = event === 'declined'
        ? async () => /^No such command/.test((await handle.rx('dwlbroker show state')).stdout)
        : async () => /^0 modules loaded/m.test((await handle.rx(`module show like ${name}.so`)).stdout);
      return waitFor(gone, { timeoutMs, intervalMs: 100, what: `module ${name} ${event}` });
    },
    async stop({ signal = 'SIGTERM', timeoutMs = 10000 } = {}) {
      let r = done;
      if (!r) {
        // SIGTERM and SIGINT stop the stand-in after unloading every module; the real PBX
        // unloads them only for "core stop gracefully" (a signal stops it without).
        if (REAL && (signal === 'SIGTERM' || signal === 'SIGINT')) {
          await handle.rx('core stop gracefully', { timeoutMs });
        } else {
          proc.kill(signal);
        }
        let timer;
        const late = new Promise((res) => { timer = setTimeout(() => res(null), timeoutMs); });
        r = await Promise.race([exited, late]);
        clearTimeout(timer);
      }
      let killed = false;
      if (!r) {
        proc.kill('SIGKILL');
        r = await exited;
        killed = true;
      }
      const bad = allowLoaderErrors ? [] : hits(LOADER_ERROR, 0);
      if (bad.length) throw new Error(`the host logged what a module left behind:\n${bad.join('\n')}`);
      return { ...r, killed };
    },
  };
  await handle.waitLog(REAL ? READY_LINE : 'Host ready', { timeoutMs: readyTimeoutMs });
  if (REAL) {
    handle.managerPort = real.managerPort;
  } else {
    const m = lines.map((l) => /Manager listening on 127\.0\.0\.1:(\d+)/.exec(l)).find(Boolean);
    handle.managerPort = m ? Number(m[1]) : 0;
  }
  return handle;
}
