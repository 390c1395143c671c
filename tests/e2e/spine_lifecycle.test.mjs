// The module's frame in the real host: load, unload, reload and the disabled service, with
// the cloud service address pointing at loopback listeners that never answer as a service.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, test } from 'node:test';

import { startGateway } from './lib/gateway.mjs';
import { REAL, modulePath, startHost, writeConfig } from './lib/host.mjs';
import { WORKER, dbValue, descriptorsOn, schedulerThreads, threadsNamed, withModuleHost } from './lib/spine.mjs';
import { makeRoot, waitFor } from './lib/world.mjs';

const servers = [];
after(() => { for (const s of servers) s.close(); });

// A loopback port where nothing listens.
async function closedPort() {
  const s = net.createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

// A loopback listener that accepts connections and never answers: a transfer to it stalls.
async function stallingListener() {
  const sockets = new Set();
  const s = net.createServer((sock) => { sockets.add(sock); sock.on('error', () => {}); sock.on('close', () => sockets.delete(sock)); });
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  servers.push({ close: () => { for (const c of sockets) c.destroy(); s.close(); } });
  return { port: s.address().port, connections: () => sockets.size };
}

function config(url, extra = '') {
  return `[cloud]\nenable = yes\nsrv_url = ${url}\nuid = 0009212345\nphase = 4\nvaltm = 5\nmgr_secret = pondwake\n${extra}`;
}

const dbState = (host) => dbValue(host, 'mgmt', 'dwlbrk_state');

test('a load with an unreachable service starts everything and unload leaves state 0', async () => {
  const root = makeRoot();
  writeConfig(root, 'dwlbroker.conf', config(`https://127.0.0.1:${await closedPort()}/quv`));
  await withModuleHost(root, async (host) => {
    await host.waitLog('Start-LOGIN');
    await host.waitLog('dwellobroker: load module');
    await host.waitModule('app_dwlbroker', 'loaded');
    for (const line of ['enable: yes', 'srv_url: https://127.0.0.1:', 'uid: 0009212345', 'phase: 4', 'valtm: 300']) {
      assert.ok(host.hasLog(line), line);
    }
    assert.ok(!host.hasLog('pondwake'));
    const cmdFifo = path.join(root, 'tmp/cmd.fifo');
    const vframeFifo = path.join(root, 'tmp/vframe.fifo');
    assert.ok(fs.statSync(cmdFifo).isFIFO());
    assert.ok(fs.statSync(vframeFifo).isFIFO());
    assert.equal(descriptorsOn(host.pid, cmdFifo), 1);
    assert.equal(descriptorsOn(host.pid, vframeFifo), 1);
    await waitFor(async () => (await threadsNamed(host, WORKER)) === 1, { what: 'the worker thread' });
    // The first login finds nothing listening: the state drops to unreachable or stays at
    // the login states, never 0.
    await host.waitLog(/curl\[.*\] - fail on/);
    assert.notEqual(await dbState(host), '0');

    const r = await host.rx('module unload app_dwlbroker.so');
    assert.equal(r.code, 0);
    await host.waitLog('dwellobroker: unload module');
    assert.equal(await dbState(host), '0');
    assert.ok(!fs.existsSync(vframeFifo));
    assert.equal(descriptorsOn(host.pid, cmdFifo), 0);
    assert.equal(await threadsNamed(host, WORKER), 0);
  });
});

test('enable = no declines the load, leaves state 0 and makes no pipes; the next load works on the old state', async () => {
  const root = makeRoot();
  writeConfig(root, 'dwlbroker.conf', '[cloud]\nenable = no\nsrv_url = https://127.0.0.1:9/\nuid = 0009212345\nphase = 4\n');
  await withModuleHost(root, async (host) => {
    await host.waitModule('app_dwlbroker', 'declined');
    assert.ok(host.hasLog('enable: no'));
    assert.equal(await dbState(host), '0');
    assert.ok(!fs.existsSync(path.join(root, 'tmp/cmd.fifo')));
    assert.ok(!fs.existsSync(path.join(root, 'tmp/vframe.fifo')));
    assert.equal(await threadsNamed(host, WORKER), 0);

    // As in the PBX the declined module stays mapped; a load runs its load entry point again
    // on the statics the declined load left, and unload then leaves nothing behind (the
    // harness fails on the host's ERROR lines otherwise).
    writeConfig(root, 'dwlbroker.conf', config(`https://127.0.0.1:${await closedPort()}/quv`));
    const hostsOwn = await schedulerThreads(host);
    const from = host.mark();
    assert.equal((await host.rx('module load app_dwlbroker.so')).stdout, 'Loaded app_dwlbroker.so\n');
    await host.waitLog('dwellobroker: load module', { from });
    await waitFor(async () => (await threadsNamed(host, WORKER)) === 1, { what: 'the worker of the second load' });
    assert.equal(await schedulerThreads(host), hostsOwn + 2);
    assert.ok(fs.existsSync(path.join(root, 'tmp/vframe.fifo')));
    assert.equal((await host.rx('module unload app_dwlbroker.so')).stdout, 'Unloaded app_dwlbroker.so\n');
    assert.equal(await threadsNamed(host, WORKER), 0);
    assert.equal(await schedulerThreads(host), hostsOwn);
  });
});

test('reload while tasks are queued and a transfer stalls keeps one worker and one descriptor per pipe', async () => {
  const root = makeRoot();
  const stall = await stallingListener();
  writeConfig(root, 'dwlbroker.conf', config(`https://127.0.0.1:${stall.port}/quv`));
  await withModuleHost(root, async (host) => {
    await host.waitLog('dwellobroker: load module');
    await host.rx('core set debug 1 app_dwlbroker');
    // The first login hangs in the silent listener.
    await waitFor(() => stall.connections() > 0, { what: 'the stalled login' });
    // Commands for nonce requests: the watcher queues one a second behind the stalled login.
    const cmdFifo = path.join(root, 'tmp/cmd.fifo');
    const vframeFifo = path.join(root, 'tmp/vframe.fifo');
    fs.writeFileSync(cmdFifo, Buffer.from([7, 1, 7]));
    await host.waitLog(/push task\[\d+\]: E_TASK_PROV_DATA_GET/);

    const schedulers = [];
    for (let round = 0; round < 2; round++) {
      const from = host.mark();
      const r = await host.rx('module reload app_dwlbroker.so', { timeoutMs: 10000 });
      assert.equal(r.code, 0, r.stderr);
      await host.waitLog('dwellobroker: reloaded module', { from });
      assert.ok(!host.hasLog('Fifo exists already', { from }));
      await waitFor(async () => (await threadsNamed(host, WORKER)) === 1, { what: 'one worker thread' });
      schedulers.push(await schedulerThreads(host));
      assert.equal(descriptorsOn(host.pid, cmdFifo), 1);
      assert.equal(descriptorsOn(host.pid, vframeFifo), 1);
      // The restarted worker goes on with the kept tasks and the new login.
      await host.waitLog(/pop task\[\d+\]: E_TASK_(LOGIN|PROV_DATA_GET)/, { from });
    }

    // Unload does not wait for the stalled transfer.
    const from = host.mark();
    const r = await host.rx('module unload app_dwlbroker.so', { timeoutMs: 10000 });
    assert.equal(r.code, 0);
    await host.waitLog('dwellobroker: unload module', { from });
    assert.equal(await dbState(host), '0');
    assert.equal(await threadsNamed(host, WORKER), 0);
    assert.equal(descriptorsOn(host.pid, cmdFifo), 0);
    // Two scheduler threads of the module after each reload: those the unload took away.
    const hostsOwn = await schedulerThreads(host);
    assert.deepEqual(schedulers, [hostsOwn + 2, hostsOwn + 2]);
  });
});

test('after core stop now the stored state 5 is stale: the next start does not count on it', async () => {
  const g = await startGateway();
  try {
    assert.equal(await g.cloudState(), 5);
    // As in the PBX, "core stop now" unloads nothing: the state stays as the module left it.
    await g.host.rx('core stop now');
    await g.host.exited;
    assert.ok(!g.host.hasLog('dwellobroker: unload module'));
    // The next start while the cloud holds its login answer: the module starts from 4, and an
    // opening is refused as long as no login has been answered.
    await g.emu.script('/login', [{ stall_ms: 3000 }]);
    const again = await startHost(g.root, { modules: ['app_dwlbroker'] });
    try {
      assert.notEqual(Number(await dbValue(again, 'mgmt', 'dwlbrk_state')), 5);
      const mark = again.mark();
      await again.exec('dwellobroker', 'opendoor,app-token-0001,1');
      await again.waitLog('_dwlBrokerDoorRelease - interface busy', { from: mark });
      await waitFor(async () => (await dbValue(again, 'mgmt', 'dwlbrk_state')) === '5', { timeoutMs: 30000, what: 'logged in again' });
    } finally {
      await again.stop();
    }
  } finally {
    await g.stop();
  }
});

test('a copy of the module under another file name declines and leaves the running gateway as it was', async () => {
  const g = await startGateway();
  try {
    // The real PBX loads modules of its module folder only, by name.
    const copy = REAL ? path.join(g.root, 'opt', 'asterisk', 'lib', 'modules', 'app_dwlbroker_copy.so')
      : path.join(g.root, 'app_dwlbroker_copy.so');
    fs.copyFileSync(modulePath('app_dwlbroker'), copy);
    const mark = g.host.mark();
    const r = await g.host.rx(`module load ${REAL ? path.basename(copy) : copy}`);
    // The real PBX's console says only that it did not load.
    assert.match(r.stdout, REAL ? /^Unable to load module / : /declined to load/);
    await g.host.waitLog("cannot register the dialplan application dwellobroker: another module", { from: mark });
    assert.ok(!g.host.hasLog('sibling: dwello sipdev off', { from: mark }), 'the SIP device stays attached');
    assert.ok(!g.host.hasLog('dwellobroker: unload module', { from: mark }));
    assert.ok(fs.statSync(path.join(g.root, 'tmp', 'vframe.fifo')).isFIFO(), 'the video pipe stays');
    assert.equal(await g.cloudState(), 5);
    assert.match((await g.host.rx('module show')).stdout,
      REAL ? /^app_dwlbroker\.so +Dwello Broker Application +\d+ *$/m : /app_dwlbroker\.so +Dwello Broker Application +Running\n/);
  } finally {
    await g.stop();
  }
});
