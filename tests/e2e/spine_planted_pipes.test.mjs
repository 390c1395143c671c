// Something planted at a pipe path in the gateway's shared tmp/ before the module loads: a
// regular file, a symbolic link, a device or a socket is taken away with a warning and the
// pipe made (nothing is ever written through the link); only a folder declines the load, with
// a message that names the path. Unload takes away only the video pipe it made itself.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { test } from 'node:test';

import { writeConfig } from './lib/host.mjs';
import { descriptorsOn, withModuleHost } from './lib/spine.mjs';
import { makeRoot } from './lib/world.mjs';

// The service at a loopback port where nothing listens: the load starts everything, the
// login fails and is retried, which none of these scenarios looks at.
const CONFIG = '[cloud]\nenable = yes\nsrv_url = https://127.0.0.1:9/quv\nuid = 0009212345\nphase = 4\nvaltm = 5\n';

// A Unix socket bound at file; resolves to its server (closed by the caller).
async function socketAt(file) {
  const server = net.createServer();
  await new Promise((resolve, reject) => { server.on('error', reject); server.listen(file, resolve); });
  return server;
}

function isFifo(file) {
  try {
    return fs.lstatSync(file).isFIFO();
  } catch {
    return false;
  }
}

// Can this run make device nodes (root with the right to mknod)?
function canMknod(root) {
  const probe = path.join(root, 'data', 'probe.dev');
  try {
    execFileSync('mknod', [probe, 'c', '1', '3'], { stdio: 'ignore' });
    fs.rmSync(probe);
    return true;
  } catch {
    return false;
  }
}

test('a file, a link, a device or a socket at a pipe path is replaced by the pipe; the load goes on', async (t) => {
  const plants = {
    'regular file': (file) => fs.writeFileSync(file, 'planted'),
    'symbolic link to a file': (file, root) => fs.symlinkSync(path.join(root, 'etc', 'victim'), file),
    'symbolic link to nowhere': (file, root) => fs.symlinkSync(path.join(root, 'data', 'none'), file),
    socket: (file) => socketAt(file),
    device: (file) => execFileSync('mknod', [file, 'c', '1', '3']),
  };
  // Every kind at each pipe path, two kinds to a gateway.
  const pairs = [
    ['regular file', 'symbolic link to a file'], ['symbolic link to a file', 'socket'],
    ['symbolic link to nowhere', 'device'], ['socket', 'regular file'], ['device', 'symbolic link to nowhere'],
  ];
  for (const [atVideo, atCommand] of pairs) {
    await t.test(`${atVideo} at tmp/vframe.fifo, ${atCommand} at tmp/cmd.fifo`, async (st) => {
      const root = makeRoot();
      if ((atVideo === 'device' || atCommand === 'device') && !canMknod(root)) {
        st.skip('no right to make device nodes');
        return;
      }
      const video = path.join(root, 'tmp', 'vframe.fifo');
      const cmd = path.join(root, 'tmp', 'cmd.fifo');
      // The target of a link holds what another user owns: it must stay as it is.
      const target = path.join(root, 'etc', 'victim');
      fs.writeFileSync(target, 'untouched');
      const planted = [await plants[atVideo](video, root), await plants[atCommand](cmd, root)];
      writeConfig(root, 'dwlbroker.conf', CONFIG);
      try {
        await withModuleHost(root, async (host) => {
          await host.waitLog('dwellobroker: load module');
          for (const file of [video, cmd]) {
            assert.ok(host.hasLog(`${file} is not a pipe`), `warning for ${file}`);
            assert.ok(isFifo(file), `the pipe is made at ${file}`);
            assert.equal(descriptorsOn(host.pid, file), 1);
            assert.equal((fs.lstatSync(file).mode & 0o777), 0o622, "writable by every local process, readable by the module only");
          }
          assert.equal(fs.readFileSync(target, 'utf8'), 'untouched');
          assert.ok(fs.lstatSync(target).isFile());
          // The module reads the new pipe: a byte written into the command pipe arrives.
          const fd = fs.openSync(cmd, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
          fs.writeSync(fd, Buffer.from([0xee]));
          fs.closeSync(fd);
          await host.waitLog('UNKNOWN task:0xee');
        });
      } finally {
        for (const p of planted) if (p && p.close) p.close();
      }
    });
  }
});

test('a folder at a pipe path declines the load, naming the path; without it the next load works', async () => {
  for (const pipe of ['vframe.fifo', 'cmd.fifo']) {
    const root = makeRoot();
    const file = path.join(root, 'tmp', pipe);
    fs.mkdirSync(file);
    fs.writeFileSync(path.join(file, 'kept'), 'a file in the folder');
    writeConfig(root, 'dwlbroker.conf', CONFIG);
    await withModuleHost(root, async (host) => {
      await host.waitModule('app_dwlbroker', 'declined');
      assert.ok(host.hasLog(new RegExp(`ERROR.*${file.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}.*folder`)), 'the path named');
      assert.ok(fs.readFileSync(path.join(file, 'kept'), 'utf8'), 'the folder is left alone');

      fs.rmSync(file, { recursive: true });
      const from = host.mark();
      assert.equal((await host.rx('module load app_dwlbroker.so')).stdout, 'Loaded app_dwlbroker.so\n');
      await host.waitLog('dwellobroker: load module', { from });
      assert.ok(isFifo(file));
      assert.equal((await host.rx('module unload app_dwlbroker.so')).stdout, 'Unloaded app_dwlbroker.so\n');
    });
  }
});

test('unload removes the video pipe it made, and nothing put in its place meanwhile', async () => {
  const root = makeRoot();
  const video = path.join(root, 'tmp', 'vframe.fifo');
  writeConfig(root, 'dwlbroker.conf', CONFIG);
  await withModuleHost(root, async (host) => {
    await host.waitLog('dwellobroker: load module');
    assert.equal((await host.rx('module unload app_dwlbroker.so')).stdout, 'Unloaded app_dwlbroker.so\n');
    assert.ok(!fs.existsSync(video), 'its own pipe is removed');

    let from = host.mark();
    assert.equal((await host.rx('module load app_dwlbroker.so')).stdout, 'Loaded app_dwlbroker.so\n');
    await host.waitLog('dwellobroker: load module', { from });
    // Another pipe of the same name now stands there (the module's was removed by someone).
    fs.rmSync(video);
    execFileSync('mkfifo', ['-m', '0600', video]);
    from = host.mark();
    assert.equal((await host.rx('module unload app_dwlbroker.so')).stdout, 'Unloaded app_dwlbroker.so\n');
    assert.ok(isFifo(video), 'the other pipe is left in place');
    assert.equal(fs.lstatSync(video).mode & 0o777, 0o600);
  });
});
