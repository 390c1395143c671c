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
//                     allowLoaderErrors = false })
//                                  -> Promise of a host handle, resolved once the host has loaded
//                                  its modules ("Host ready" in its log). Unless allowLoaderErrors,
//                                  handle.stop() rejects when the host logged a LOADER_ERROR line
//                                  (the PBX would crash on such leftovers). modules are names (looked
//                                  up with modulePath) or paths. When ROOT has no pbxhost.conf,
//                                  one with "[manager] port = 0" is written (a free port, so
//                                  scenarios run in parallel); write your own before starting
//                                  for an account ("user", "secret"), [sip] or [siblings].
//     handle.root, handle.proc, handle.pid
//     handle.managerPort           the manager's port (0 when it does not listen)
//     handle.rx(command, opts)     as rx() above, for this host
//     handle.lines()               every log line the host wrote on standard error so far
//     handle.mark()                the number of lines so far, for waitLog's "from"
//     handle.waitLog(textOrRegExp, { timeoutMs = 10000, from = 0, count = 1 })
//                                  bounded wait until `count` lines from index `from` on contain
//                                  the text (or match the RegExp); resolves to the last such line,
//                                  rejects with the recent lines on time-out or when the host exits
//     handle.hasLog(textOrRegExp, { from = 0 })  true when such a line is there already
//     handle.exited                Promise of { code, signal } when the process ends
//     handle.stop({ signal = 'SIGTERM', timeoutMs = 10000 })
//                                  -> Promise of { code, signal, killed }: sends the signal, waits
//                                  (bounded), then SIGKILL (killed: true); rejects on LOADER_ERROR
//                                  lines (see above)
// Hosts still running when the test process exits are killed.
//
// DWL_HOST_RUNNER (for example "qemu-arm"): the host and its console client are run through this
// program (words split at blanks), for a build of another architecture. The host then links
// ROOT/opt/asterisk/sbin/asterisk to a small script that runs the console client the same way
// (PBXHOST_CONSOLE_CLIENT), so the module's own "asterisk -rx" command lines reach it too.

import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

import { BUILD_DIR, waitFor } from './world.mjs';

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
  allowLoaderErrors = false } = {}) {
  if (!fs.existsSync(path.join(configDir(root), 'pbxhost.conf'))) {
    writeConfig(root, 'pbxhost.conf', '[manager]\nport = 0\n');
  }
  const argv = ['--root', root];
  for (const m of modules) argv.push('--module', m.includes('/') ? m : modulePath(m));
  if (console) argv.push('-c');
  argv.push(...args);
  const runnerEnv = RUNNER.length ? { PBXHOST_CONSOLE_CLIENT: writeConsoleClient(root) } : {};
  const [prog, progArgs] = hostCommand(argv);
  const proc = spawn(prog, progArgs, {
    env: { ...process.env, DWLBROKER_ROOT: root, ...runnerEnv, ...env },
    stdio: [console ? 'pipe' : 'ignore', 'pipe', 'pipe'],
  });
  running.add(proc);
  const lines = [];
  let partial = '';
  proc.stderr.setEncoding('utf8');
  proc.stderr.on('data', (chunk) => {
    partial += chunk;
    const parts = partial.split('\n');
    partial = parts.pop();
    lines.push(...parts);
  });
  proc.stdout.resume();
  let done = null;
  const exited = new Promise((resolve) => {
    proc.on('exit', (code, signal) => {
      running.delete(proc);
      if (partial) lines.push(partial);
      partial = '';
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
    async stop({ signal = 'SIGTERM', timeoutMs = 10000 } = {}) {
      let r = done;
      if (!r) {
        proc.kill(signal);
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
  await handle.waitLog('Host ready', { timeoutMs: readyTimeoutMs });
  const m = lines.map((l) => /Manager listening on 127\.0\.0\.1:(\d+)/.exec(l)).find(Boolean);
  handle.managerPort = m ? Number(m[1]) : 0;
  return handle;
}
