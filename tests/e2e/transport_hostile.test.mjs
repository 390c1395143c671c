// The gateway in a hostile world, end to end: pbxhost with the module and the QUV service
// emulator, with a named pipe planted at the trace path before the start, the cloud killed
// during the login and brought back on the same port, the world-writable command pipe
// flooded, the pipes removed under a running module, and the unload at the end.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { test } from 'node:test';

import { flood, makeRoot, startEmulator, waitFor } from './lib/world.mjs';
import { startHost, writeConfig } from './lib/host.mjs';

const requestsTo = (state, p) => state.requests.filter((r) => r.path === p);

async function storedState(host) {
  const { stdout } = await host.rx('database get mgmt dwlbrk_state');
  const m = /Value: (\d+)/.exec(stdout);
  return m ? Number(m[1]) : null;
}


test('planted trace pipe, cloud killed during the login, flooded command pipe, removed pipes', async (t) => {
  const root = makeRoot();
  const trace = path.join(root, 'tmp', 'logfile.txt');
  execFileSync('mkfifo', ['-m', '0666', trace]);
  let emu = await startEmulator(root);
  t.after(() => emu.stop());
  await emu.script('/login', [{ stall_ms: 60000 }]);
  writeConfig(root, 'dwlbroker.conf',
    `[cloud]\nenable = yes\nsrv_url = ${emu.baseUrl}\nuid = 0123456789\nphase = 4\nvaltm = 60\n`);
  const host = await startHost(root, { modules: ['app_dwlbroker'] });
  t.after(() => host.stop());

  // The cloud dies while it holds the login and is back on the same port three seconds later.
  await emu.waitState((s) => requestsTo(s, '/login').length >= 1, { timeoutMs: 15000 });
  const port = emu.port;
  await emu.kill();
  await host.waitLog('login failed: next try in', { timeoutMs: 10000 });
  await new Promise((r) => setTimeout(r, 3000));
  emu = await startEmulator(root, { port });
  const back = Date.now();
  await waitFor(async () => (await storedState(host)) === 5, { timeoutMs: 20000, what: 'logged in again' });
  t.diagnostic(`logged in again ${Date.now() - back} ms after the cloud came back`);

  // A flood of the command pipe from outside: the follow-ups of a login still come.
  const flooded = flood(root, 'cmd.fifo', 0xee);
  assert.ok(flooded >= 4096, `flooded ${flooded}`);
  const before = requestsTo(await emu.state(), '/getProvisioningData').length;
  await host.rx('dwlbroker relogin');
  await emu.waitState((s) => requestsTo(s, '/getProvisioningData').length > before &&
    requestsTo(s, '/pushDoorList').length >= 1, { timeoutMs: 15000, what: 'provisioning and door list' });

  // Both pipes removed: the reload makes them again and reads the new command pipe.
  fs.unlinkSync(path.join(root, 'tmp', 'cmd.fifo'));
  fs.unlinkSync(path.join(root, 'tmp', 'vframe.fifo'));
  await host.rx('module reload app_dwlbroker.so');
  await waitFor(() => fs.existsSync(path.join(root, 'tmp', 'cmd.fifo')), { what: 'command pipe made again' });
  const from = host.mark();
  const fd = fs.openSync(path.join(root, 'tmp', 'cmd.fifo'), fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
  fs.writeSync(fd, Buffer.from([0xdd]));
  fs.closeSync(fd);
  await host.waitLog('UNKNOWN task:0xdd', { from, timeoutMs: 5000 });

  // The trace pipe held nothing, and the unload is quick.
  assert.ok(fs.lstatSync(trace).isFIFO());
  const t0 = Date.now();
  const r = await host.rx('module unload app_dwlbroker.so');
  assert.equal(r.code, 0);
  const took = Date.now() - t0;
  t.diagnostic(`unload took ${took} ms`);
  assert.ok(took < 5000, `unload took ${took} ms`);
});
