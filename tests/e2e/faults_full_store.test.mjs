// The host's key-value store on a full disk: its folder on a small tmpfs of its own, filled to the
// last byte, and the store given writes until it refuses them (a write it cannot hold). The
// gateway goes on from the cloud state the module set: relogins log in, the door opens on a
// verified proof, and once the space is back the store holds the module's state again. Then a
// power loss with the store full: the host stopped at once and started again, and the module
// loads and logs in although the store takes no state.
//
// Mounting a file system needs root (CI runs as root); elsewhere the scenario is skipped.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';

import { AS_ROOT, faultGateway, smallFileSystem } from './lib/faults.mjs';
import { startHost } from './lib/host.mjs';
import { waitFor } from './lib/world.mjs';

const RELOGINS = 3;
const STATE_NAMES = ['SERVICE_NOT_ENABLED', 'UNDEF', 'SERVICE_UNREACHABLE', 'SRV_RESET', 'REGISTERED', 'LOGIN',
  'PEND_LOGIN', 'LOGIN_FAIL', 'LOGIN_TIMEOUT'];

const storeDir = (root) => path.join(root, 'var', 'lib', 'asterisk');

// Writes entries into the store until it refuses them: first large, then smaller ones, until
// a one-byte value has no room left. The number of entries it took.
async function storeFill(g) {
  let taken = 0;
  for (const size of [1024, 64, 1]) {
    for (let i = 0; i < 200; i++) {
      const r = await g.cli(`database put filler ${size}-${i} ${'f'.repeat(size)}`);
      if (!r.includes('Updated database successfully')) break;
      taken++;
    }
  }
  return taken;
}

// The state the module goes on from, as its console shows it.
async function moduleState(g) {
  const shown = (await g.cli('dwlbroker show state')).trim();
  return STATE_NAMES.indexOf(shown.replace(/^E_CL_CLOUD_STATE_/, ''));
}

const loginsDone = (host, from) =>
  host.lines().slice(from).filter((l) => l.includes('--- login done (statecode 0)----')).length;

test('a full store: relogins, an opening and a load after a power loss go on; the store follows once it has room',
  { skip: !AS_ROOT && 'a full file system needs a mount of its own, which only root may make' }, async (t) => {
    let disk;
    const g = await faultGateway(t, {
      pictures: 0,
      prepare: (root) => { disk = smallFileSystem(storeDir(root), t, { size: '1m' }); },
    });

    disk.fill();
    const taken = await storeFill(g);
    let from = g.host.mark();
    for (let i = 1; i <= RELOGINS; i++) {
      await g.cli('dwlbroker relogin');
      await waitFor(() => loginsDone(g.host, from) >= i, { timeoutMs: 20000, what: `login ${i} with the store full` });
    }
    await g.openProven('app-token-store-full');
    t.diagnostic(`store full (it took ${taken} entries more): ${loginsDone(g.host, from)} of ${RELOGINS} relogins ` +
      `logged in; state writes the store refused: ${g.host.lines().slice(from)
        .filter((l) => /cannot store \/mgmt\/dwlbrk_state|Unable to put value '\d+' for key 'dwlbrk_state'/.test(l)).length}`);

    // The space returns: the store holds the module's state again.
    disk.free();
    await g.cli('database del filler 1-0'); // a write, after which the PBX's store syncs
    await waitFor(async () => (await g.cloudState()) === await moduleState(g),
      { timeoutMs: 10000, what: 'the stored state is the module\'s again' });
    await g.ledger.check('after the space returned');

    // A power loss with the store full: stopped without the module's unload, started again,
    // and the store given writes until it refuses them before the module loads.
    disk.fill();
    await g.host.rx('core stop now');
    await g.host.exited;
    g.host = await startHost(g.root, { sipPort: g.sipPort });
    await storeFill(g);
    from = g.host.mark();
    await g.host.rx('module load app_dwlbroker.so');
    await g.host.waitLog('--- login done (statecode 0)----', { from, timeoutMs: 30000 });
    assert.ok(!g.host.hasLog('dwellobroker: not loaded', { from }), 'the module declined with the store full');
    assert.equal(await moduleState(g), 5);
    await g.openProven('app-token-after-the-power-loss');
    disk.free();
    await g.cli('database del filler 1-1');
    await waitFor(async () => (await g.cloudState()) === 5, { timeoutMs: 10000, what: 'the state 5 stored' });
    await g.ledger.check('at the end');
  });
