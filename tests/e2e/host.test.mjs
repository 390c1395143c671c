// The host stand-in on its own: pbxhost loads, drives and unloads a small test module
// (tests/host/host_testmod.cpp) through its console, answers its own console commands and the
// manager interface, and keeps running on bad input.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, test as scenario } from 'node:test';
import { execFile } from 'node:child_process';

import { REAL, consoleClientOf, freePort, hostCommand, modulePath, rx, startHost, writeConfig } from './lib/host.mjs';

// These are the stand-in's own loader, console, manager and test module: skipped on the real PBX.
const test = REAL ? (name, fn) => scenario(name, { skip: 'the stand-in itself' }, fn) : scenario;

const roots = [];
function freshRoot() {
  const r = fs.mkdtempSync(path.join(os.tmpdir(), 'dwlhost-'));
  roots.push(r);
  return r;
}
after(() => {
  if (!process.env.DWL_KEEP_ROOT) for (const r of roots) fs.rmSync(r, { recursive: true, force: true });
});

function get(port, query, cookie) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path: `/mxml?${query}`, headers: cookie ? { Cookie: cookie } : {} }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.setTimeout(5000, () => req.destroy(new Error('manager request timed out')));
    req.on('error', reject);
  });
}

test('a console client without a running host exits 1 with a message', async () => {
  const r = await rx(freshRoot(), 'module show');
  assert.equal(r.code, 1);
  assert.match(r.stderr, /Unable to connect to remote asterisk \(does .*asterisk\.ctl exist\?\)/);
});

test('the test module is loaded, driven through -rx and unloaded', async () => {
  const root = freshRoot();
  const host = await startHost(root, { modules: ['host_testmod'] });
  try {
    await host.waitLog('hosttest loaded');
    await host.waitLog('hosttest tick 3'); // its scheduler entry runs, in variable mode

    // The console client under the PBX's own name, as the module's command lines call it.
    const link = path.join(root, 'opt/asterisk/sbin/asterisk');
    assert.equal(fs.realpathSync(link), fs.realpathSync(consoleClientOf(root)));
    const viaLink = await new Promise((resolve) => {
      execFile(link, ['-rx', 'hosttest ping one two'], { env: { ...process.env, DWLBROKER_ROOT: root } },
        (err, stdout) => resolve({ code: err ? err.code : 0, stdout }));
    });
    assert.deepEqual(viaLink, { code: 0, stdout: 'pong one two\n' });

    assert.match((await host.rx('HOSTTEST Ticks')).stdout, /^ticks: [1-9]\d*\n$/);
    assert.equal((await host.rx('hosttest')).stdout, 'Usage: hosttest ping|ticks|db|wake\n');
    assert.match((await host.rx('module show')).stdout, /host_testmod\.so +Host stand-in test module/);

    // The application runs on a channel thread with the argument text as one piece, exactly as
    // written (as dialplan text reaches it): its own splitter reads the quotes.
    let mark = host.mark();
    assert.equal((await host.rx('dialplan exec HostTest a,"b,c",d,e')).stdout, 'HostTest returned 3\n');
    await host.waitLog(/NOTICE\[\d+\] host_testmod\.cpp:\d+ app_exec: HostTest on \S+: 3 arguments, first 'a'/, { from: mark });
    await host.waitLog('HostTest argument 3: [d,e]', { from: mark });
    assert.deepEqual(host.lines().slice(mark).filter((l) => l.includes('HostTest argument')).map((l) => l.replace(/.*: HostTest/, '')),
      [' argument 1: [a]', ' argument 2: [b,c]', ' argument 3: [d,e]']);
    mark = host.mark();
    assert.equal((await host.rx('dialplan exec HostTest  "x y" , z\\,w ')).stdout, 'HostTest returned 2\n');
    await host.waitLog('HostTest argument 2: [ z,w]', { from: mark });
    assert.ok(host.hasLog('HostTest argument 1: [x y ]', { from: mark }));

    // An installer asks what an application does.
    assert.equal((await host.rx('core show application hosttest')).stdout,
      "\n  -= Info about application 'HostTest' =- \n\n[Synopsis]\nExercises the host\n\n[Description]\n" +
      'HostTest(WORDS): splits WORDS at commas; "sleep" waits for "hosttest wake".\n\n[Syntax]\nNot available\n\n' +
      '[Arguments]\nNot available\n\n[See Also]\nNot available\n');
    assert.equal((await host.rx('core show application NoSuchApp')).stdout, 'Your application(s) is (are) not registered\n');

    // Debug lines of the module appear once its level is set.
    mark = host.mark();
    await host.rx('hosttest ping');
    await host.rx('core set debug 1 host_testmod.so');
    await host.rx('hosttest ping');
    const debug = await host.waitLog('hosttest command ping', { from: mark });
    assert.match(debug, /^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] DEBUG\[\d+\] host_testmod\.cpp:\d+ cli_handler: hosttest command ping$/);
    assert.equal(host.lines().slice(mark).filter((l) => l.includes('hosttest command ping')).length, 1);
    // A plain debug line of the module counts as one of level 1 of that module.
    assert.equal(host.lines().slice(mark).filter((l) => l.includes('hosttest plain debug ping')).length, 1);
    assert.match(host.lines().slice(mark).find((l) => l.includes('hosttest plain debug ping')), /DEBUG\[\d+\] host_testmod\.cpp:\d+ cli_handler: /);

    assert.equal((await host.rx('module reload host_testmod')).stdout, 'Reloaded host_testmod\n');
    await host.waitLog('hosttest reloaded');

    assert.equal((await host.rx('module unload host_testmod.so')).stdout, 'Unloaded host_testmod.so\n');
    await host.waitLog(/hosttest unloaded after \d+ ticks/);
    assert.match((await host.rx('hosttest ping')).stdout, /^No such command 'hosttest ping'/);
    assert.equal((await host.rx('dialplan exec HostTest x')).stdout, "No such application 'HostTest'\n");
    assert.match((await host.rx('module show')).stdout, /0 modules loaded/);

    // "module load" finds the file in the folder of the --module given at start.
    mark = host.mark();
    assert.equal((await host.rx('module load host_testmod')).stdout, 'Loaded host_testmod\n');
    await host.waitLog('hosttest tick 1', { from: mark });
  } finally {
    const r = await host.stop();
    assert.deepEqual(r, { code: 0, signal: null, killed: false });
  }
  assert.ok(host.hasLog(/hosttest unloaded/, { from: 0 }));
});

test('bad input gets a clear message and the host keeps running', async () => {
  const root = freshRoot();
  const host = await startHost(root, { modules: ['host_testmod'] });
  try {
    assert.equal((await host.rx('frobnicate now')).stdout,
      "No such command 'frobnicate now' (type 'core show help frobnicate now' for other possible commands)\n");

    assert.match((await host.rx('module load no_such_module')).stdout,
      /^Unable to load module no_such_module: Module file 'no_such_module' not found \(looked in .*modules\)\n$/);
    assert.match((await host.rx('module unload no_such_module')).stdout, /Module 'no_such_module' is not loaded/);
    assert.match((await host.rx('module load host_testmod')).stdout, /is already loaded/);
    await host.rx('module unload host_testmod');

    writeConfig(root, 'hosttest.conf', '[test\ndecline = no\n');
    assert.match((await host.rx('module load host_testmod')).stdout, /declined/);
    await host.waitLog(/hosttest\.conf is invalid: no closing '\]' on line 1/);
    assert.match((await host.rx('module show')).stdout, /host_testmod\.so .* Not Running\n1 module loaded/);

    assert.equal((await host.rx('database get mgmt dwlbrk_state')).stdout, 'Database entry not found.\n');
    assert.equal((await host.rx('database put mgmt dwlbrk_state 4')).stdout, 'Updated database successfully\n');
    assert.equal((await host.rx('database get mgmt dwlbrk_state')).stdout, 'Value: 4\n');
    assert.equal((await host.rx('database show mgmt')).stdout, '/mgmt/dwlbrk_state : 4\n1 result found.\n');

    // A second host in the same root is refused; the first one stays.
    const second = await new Promise((resolve) => {
      execFile(...hostCommand(['--root', root]), { timeout: 10000 }, (err, stdout, stderr) => resolve({ code: err ? err.code : 0, stderr }));
    });
    assert.equal(second.code, 1);
    assert.match(second.stderr, /Another host is already running in this root/);
    assert.equal((await host.rx('database get mgmt dwlbrk_state')).stdout, 'Value: 4\n');
  } finally {
    assert.equal((await host.stop()).code, 0);
  }
});

test('the loader opens a module twice, keeps a declined one mapped and loads it again on its old state', async () => {
  const root = freshRoot();
  writeConfig(root, 'hosttest.conf', '[test]\ndecline = yes\n');
  const host = await startHost(root, { modules: ['host_testmod'] });
  try {
    // Two openings (the record is read, the library closed and opened again), one load.
    assert.equal(host.lines().filter((l) => l.includes('hosttest library opened')).length, 2);
    await host.waitLog('hosttest declines (load 1)');
    assert.match((await host.rx('module show')).stdout, /host_testmod\.so +Host stand-in test module +Not Running\n1 module loaded/);
    // A declined module is neither unloaded nor reloaded, and its unload never runs.
    assert.match((await host.rx('module unload host_testmod')).stdout, /^Unable to unload module host_testmod: Module 'host_testmod' is not running/);
    assert.match((await host.rx('module reload host_testmod')).stdout, /^Unable to reload module host_testmod: Module 'host_testmod' is not running/);
    assert.ok(!host.hasLog('hosttest unloaded'));

    // The next load runs its load entry point again, in the same mapping: no new opening.
    writeConfig(root, 'hosttest.conf', '[test]\n');
    const mark = host.mark();
    assert.equal((await host.rx('module load host_testmod')).stdout, 'Loaded host_testmod\n');
    await host.waitLog('hosttest loaded (load 2)', { from: mark });
    assert.ok(!host.hasLog('hosttest library opened', { from: mark }));
    assert.match((await host.rx('module show')).stdout, /host_testmod\.so +Host stand-in test module +Running\n/);

    // With a call of its application running (registered with the module's handle) the
    // module is not unloaded.
    const call = host.rx('dialplan exec HostTest sleep');
    await host.waitLog('HostTest sleeping', { from: mark });
    assert.match((await host.rx('module unload host_testmod')).stdout, /Soft unload failed, 'host_testmod' has a call of its application running/);
    await host.rx('hosttest wake');
    assert.equal((await call).stdout, 'HostTest returned 1\n');
    assert.equal((await host.rx('module unload host_testmod')).stdout, 'Unloaded host_testmod\n');
  } finally {
    assert.deepEqual(await host.stop(), { code: 0, signal: null, killed: false });
  }
});

test('a module record without a key is refused; a failing load at start-up stops the host', async () => {
  const root = freshRoot();
  const host = await startHost(root);
  try {
    assert.match((await host.rx('module load ' + modulePath('host_norecord'))).stdout, /Module 'host_norecord' does not provide a license key/);
    assert.match((await host.rx('module show')).stdout, /0 modules loaded/);
    // At run time a failing load is an ERROR; the module stays mapped, not running.
    writeConfig(root, 'hosttest.conf', '[test]\nfail = yes\n');
    assert.match((await host.rx('module load host_testmod')).stdout, /Module 'host_testmod' failed to load \(result -1\)/);
    assert.match((await host.rx('module show')).stdout, /Not Running/);
  } finally {
    assert.deepEqual(await host.stop(), { code: 0, signal: null, killed: false });
  }

  const failing = await startHost(root, { modules: ['host_testmod'] }).catch((e) => e);
  assert.match(String(failing), /pbxhost exited \(\{"code":1,"signal":null\}\)/);
  assert.match(String(failing), /ERROR\[\d+\] \S+ \S+: Module '.*host_testmod\.so' failed to load at start-up; the host stops/);
});

test('what a module leaves behind at unload is an ERROR and stays; PBXHOST_LEFTOVERS=remove takes it away', async () => {
  const root = freshRoot();
  writeConfig(root, 'hosttest.conf', '[test]\nforget = cli\n');
  const host = await startHost(root, { modules: ['host_testmod'], allowLoaderErrors: true });
  try {
    assert.equal((await host.rx('module unload host_testmod')).stdout, 'Unloaded host_testmod\n');
    await host.waitLog(/ERROR\[\d+\] \S+ \S+: Module 'host_testmod' unloaded with CLI command 'hosttest \{ping\|ticks\|db\|wake\}' still registered \(left in place\)/);
    // As in the PBX the command stays (running it would call into the closed library).
    assert.match((await host.rx('core show help hosttest')).stdout, /^hosttest \{ping\|ticks\|db\|wake\} +The test module's command\n$/);
  } finally {
    await host.stop();
  }
  // The harness sees the error.
  await assert.rejects(async () => {
    const strict = await startHost(freshRoot(), { modules: ['host_testmod'] });
    writeConfig(strict.root, 'hosttest.conf', '[test]\nforget = cli\n');
    await strict.rx('module reload host_testmod');
    await strict.rx('module unload host_testmod');
    await strict.stop();
  }, /the host logged what a module left behind:\n.*CLI command 'hosttest/);

  writeConfig(root, 'hosttest.conf', '[test]\nforget = sched\n');
  const cleaning = await startHost(root, { modules: ['host_testmod'], env: { PBXHOST_LEFTOVERS: 'remove' }, allowLoaderErrors: true });
  try {
    await cleaning.waitLog('hosttest tick 2');
    assert.equal((await cleaning.rx('module unload host_testmod')).stdout, 'Unloaded host_testmod\n');
    await cleaning.waitLog("Module 'host_testmod' unloaded with 1 scheduler thread still running (stopped by the host)");
    // The host lives on (the thread no longer calls into the closed library) and loads the
    // module again.
    writeConfig(root, 'hosttest.conf', '[test]\n');
    const mark = cleaning.mark();
    assert.equal((await cleaning.rx('module load host_testmod')).stdout, 'Loaded host_testmod\n');
    await cleaning.waitLog('hosttest tick 3', { from: mark });
  } finally {
    assert.deepEqual(await cleaning.stop(), { code: 0, signal: null, killed: false });
  }
});

test('sibling commands: the radio identity and the logged-only commands', async () => {
  const root = freshRoot();
  writeConfig(root, 'pbxhost.conf', '[manager]\nport = 0\n[siblings]\nrfpi = 000920012345678\n');
  const host = await startHost(root);
  try {
    assert.deepEqual(await host.rx('kt400x RFPI get'), { code: 0, stdout: '000920012345678', stderr: '' });
    for (const c of ['kt400x video pos set u', 'kt400x video pos set r', 'sip reload', 'dwello sipdev on', 'dwello sipdev off', 'dwello update sipdev']) {
      assert.equal((await host.rx(c)).stdout, '', c);
      await host.waitLog(new RegExp(`NOTICE\\[\\d+\\] \\S+:\\d+ \\w+: sibling: ${c}$`));
    }
    // A module's own "asterisk -rx" reaches this host (PATH and root), also from a load that
    // itself came through the console.
    writeConfig(root, 'hosttest.conf', '[test]\nrfpi = yes\n');
    assert.equal((await host.rx('module load ' + modulePath('host_testmod'))).stdout, `Loaded ${modulePath('host_testmod')}\n`);
    await host.waitLog("hosttest rfpi: '000920012345678' (status 0)");

    const r = await host.rx('core stop gracefully');
    assert.equal(r.stdout, 'Stopping the host gracefully\n');
    assert.deepEqual(await host.exited, { code: 0, signal: null });
    assert.ok(host.hasLog(/hosttest unloaded/));
  } finally {
    await host.stop();
  }
});

test('the host reaps every child: only a child inside ast_replace_sigchld keeps its status', async () => {
  const root = freshRoot();
  writeConfig(root, 'pbxhost.conf', '[manager]\nport = 0\n[siblings]\nrfpi = 000920012345678\n');
  writeConfig(root, 'hosttest.conf', '[test]\nrfpi = yes\n');
  const host = await startHost(root, { modules: ['host_testmod'] });
  try {
    await host.waitLog("hosttest rfpi: '000920012345678' (status 0)");
    // The same command line without the bracket: its output arrives, its status is lost, as in
    // the PBX, whose handler reaps it first.
    writeConfig(root, 'hosttest.conf', '[test]\nrfpi = yes\nchildren = bare\n');
    const mark = host.mark();
    await host.rx('module unload host_testmod');
    assert.equal((await host.rx('module load host_testmod')).stdout, 'Loaded host_testmod\n');
    await host.waitLog("hosttest rfpi: '000920012345678' (status -1: No child processes)", { from: mark });
  } finally {
    assert.deepEqual(await host.stop(), { code: 0, signal: null, killed: false });
  }
});

test('core stop now stops without unloading; the stored values stay for the next start', async () => {
  const root = freshRoot();
  const host = await startHost(root, { modules: ['host_testmod'] });
  await host.rx('database put mgmt dwlbrk_state 5');
  assert.equal((await host.rx('core stop now')).stdout, 'Stopping the host\n');
  assert.deepEqual(await host.exited, { code: 0, signal: null });
  assert.ok(host.hasLog('Host stopped without unloading its modules'));
  assert.ok(!host.hasLog('hosttest unloaded'));
  assert.equal((await rx(root, 'module show')).code, 1); // its console is gone with it
  const again = await startHost(root);
  try {
    assert.equal((await again.rx('database get mgmt dwlbrk_state')).stdout, 'Value: 5\n');
  } finally {
    await again.stop();
  }
});

test('a copy of a loaded module under another file name loads beside it, its duplicate names refused', async () => {
  const root = freshRoot();
  const dir = path.join(root, 'more-modules');
  fs.mkdirSync(dir);
  fs.copyFileSync(modulePath('host_testmod'), path.join(dir, 'host_testmod_copy.so'));
  fs.symlinkSync(modulePath('host_testmod'), path.join(dir, 'host_testmod_link.so'));
  const host = await startHost(root, { modules: ['host_testmod'] });
  try {
    const mark = host.mark();
    const copy = await host.rx(`module load ${path.join(dir, 'host_testmod_copy.so')}`, { timeoutMs: 10000 });
    assert.equal(copy.code, 0, 'the console answers');
    assert.equal(copy.stdout, `Loaded ${path.join(dir, 'host_testmod_copy.so')}\n`);
    await host.waitLog(/WARNING\[\d+\] \S+ \S+: Already have an application 'HostTest'/, { from: mark });
    await host.waitLog("CLI command 'hosttest {ping|ticks|db|wake}' is already registered", { from: mark });
    assert.match((await host.rx('module show')).stdout,
      /host_testmod\.so +Host stand-in test module +Running\nhost_testmod_copy\.so +Host stand-in test module +Running\n2 modules loaded/);
    assert.equal((await host.rx('hosttest ping')).stdout, 'pong\n');
    // A link to the loaded file is the same library: refused, and the host goes on.
    assert.match((await host.rx(`module load ${path.join(dir, 'host_testmod_link.so')}`)).stdout,
      /is the library of module 'host_testmod', already loaded/);
    assert.equal((await host.rx('module unload host_testmod_copy')).stdout, 'Unloaded host_testmod_copy\n');
    assert.equal((await host.rx('hosttest ping')).stdout, 'pong\n');
  } finally {
    assert.deepEqual(await host.stop(), { code: 0, signal: null, killed: false });
  }
});

test('the manager interface: login with the configured account, peer status, logoff', async () => {
  const root = freshRoot();
  writeConfig(root, 'pbxhost.conf', '[manager]\nport = 0\nuser = mgr\nsecret = s3cret-value\n[sip]\nregistered = no\n');
  const host = await startHost(root);
  try {
    const port = host.managerPort;
    assert.ok(port > 0);
    const refused = await get(port, 'action=login&username=mgr&secret=wrong');
    assert.match(refused.body, /<generic response='Error' message='Authentication failed' \/>/);
    assert.equal(refused.headers['set-cookie'], undefined);

    const denied = await get(port, 'action=SIPshowpeer&actionid=3&peer=sip_quv_in');
    assert.match(denied.body, /response='Error' message='Permission denied'/);
    assert.doesNotMatch(denied.body, /status=/);

    const login = await get(port, 'action=login&username=mgr&secret=s3cret-value');
    assert.equal(login.status, 200);
    assert.match(login.headers['content-type'], /text\/xml/);
    assert.match(login.body, /^<ajax-response>\n<response type='object' id='unknown'><generic response='Success' message='Authentication accepted' \/><\/response>\n<\/ajax-response>\n$/);
    const cookie = login.headers['set-cookie'][0].split(';')[0];
    assert.match(cookie, /^mansession_id="[0-9a-f]{32}"$/);

    let peer = await get(port, 'action=SIPshowpeer&actionid=3&peer=sip_quv_in', cookie);
    assert.match(peer.body, /response='Success'.* objectname='sip_quv_in' status='UNREACHABLE'/);
    writeConfig(root, 'pbxhost.conf', '[manager]\nport = 0\nuser = mgr\nsecret = s3cret-value\n[sip]\nregistered = yes\n');
    peer = await get(port, "action=SIPshowpeer&peer=%3Cx'%3E", cookie);
    assert.match(peer.body, /objectname='&lt;x&apos;&gt;' status='OK \(1 ms\)'/);

    const bye = await get(port, 'action=logoff&username=mgr&secret=s3cret-value', cookie);
    assert.match(bye.body, /response='Goodbye'/);
    peer = await get(port, 'action=SIPshowpeer&peer=sip_quv_in', cookie);
    assert.match(peer.body, /Permission denied/);
    // The secret never reaches the log.
    assert.ok(!host.lines().some((l) => l.includes('s3cret-value')));
  } finally {
    assert.equal((await host.stop({ signal: 'SIGINT' })).code, 0);
  }
});

test('without an account every manager login is refused', async () => {
  const root = freshRoot();
  const host = await startHost(root);
  try {
    await host.waitLog('every login will be refused');
    for (const q of ['action=login&username=mgr&secret=pondwake', 'action=login&username=&secret=', 'action=login']) {
      assert.match((await get(host.managerPort, q)).body, /Authentication failed/, q);
    }
  } finally {
    await host.stop();
  }
});

test('each root has a manager port of its own: a second host on the same port runs without a manager', async () => {
  const port = await freePort();
  const config = `[manager]\nport = ${port}\nuser = mgr\nsecret = x\n`;
  const first = freshRoot();
  const second = freshRoot();
  writeConfig(first, 'pbxhost.conf', config);
  writeConfig(second, 'pbxhost.conf', config);
  const a = await startHost(first);
  try {
    assert.equal(a.managerPort, port);
    const b = await startHost(second);
    try {
      await b.waitLog(new RegExp(`ERROR\\[\\d+\\] \\S+ \\S+: Manager: unable to listen on 127\\.0\\.0\\.1:${port}`));
      assert.equal(b.managerPort, 0);
    } finally {
      await b.stop();
    }
  } finally {
    await a.stop();
  }
});

test('a manager port in use is reported and the host runs on without it', async () => {
  const blocker = net.createServer();
  await new Promise((r) => blocker.listen(0, '127.0.0.1', r));
  const busy = blocker.address().port;
  try {
    const root = freshRoot();
    writeConfig(root, 'pbxhost.conf', `[manager]\nport = ${busy}\nuser = mgr\nsecret = x\n`);
    const host = await startHost(root, { modules: ['host_testmod'] });
    try {
      await host.waitLog(`Manager: unable to listen on 127.0.0.1:${busy}`);
      assert.equal(host.managerPort, 0);
      assert.equal((await host.rx('hosttest ping')).stdout, 'pong\n');
    } finally {
      assert.equal((await host.stop()).code, 0);
    }
  } finally {
    blocker.close();
  }
});
