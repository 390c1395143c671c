// Door openings and light switches whose answer is in flight when the module is reloaded (and
// once when it is unloaded and loaded again): the cloud holds each answer a moment, the reload
// comes meanwhile. The request in flight finishes and its answer is handled before the worker
// pauses, so every proof the cloud verified (and counted) opened the door or switched the light.
// A cloud that holds an answer for ever during a reload: the reload still ends within its bound,
// the operation is lost (the cloud never answered it), and the gateway logs in again.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { faultGateway, releases } from './lib/faults.mjs';

const ROUNDS = 8;
const KINDS = {
  door: { fn: 'opendoor', path: '/confirmOpenDoor' },
  light: { fn: 'switchlight', path: '/confirmSwitchLight' },
};

// Asks for the operation with the cloud's answer held for stallMs, and resolves once its request
// is in flight at the cloud.
async function inFlight(g, kind, token, stallMs) {
  const { fn, path } = KINDS[kind];
  await g.emu.script(path, [{ stall_ms: stallMs }]);
  const before = (await g.requests(path)).length;
  await g.exec(`${fn},${token},1`);
  await g.emu.waitState((s) => {
    const sent = s.requests.filter((r) => r.path === path);
    return sent.length > before && sent.at(-1).outcome === 'pending';
  }, { timeoutMs: 20000, what: `the ${kind} request in flight` });
}

// Runs take() (a reload, or an unload and a load) and waits for the login after it.
async function restarted(g, take) {
  const from = g.host.mark();
  await take();
  await g.host.waitLog('--- login done (statecode 0)----', { from, timeoutMs: 30000 });
  await g.stateIs(5);
}

const reload = (g) => async () => {
  const r = await g.host.rx('module reload app_dwlbroker.so', { timeoutMs: 20000 });
  assert.equal(r.code, 0, `${r.stdout}${r.stderr}`);
};

test('door and light answers in flight at a reload or an unload are handled: every verified proof released',
  async (t) => {
    const g = await faultGateway(t, { pictures: 0 });
    for (let i = 0; i < ROUNDS; i++) {
      await inFlight(g, i % 2 ? 'light' : 'door', `app-token-reload-${i}`, 1000);
      await restarted(g, reload(g));
    }
    await inFlight(g, 'door', 'app-token-unload', 1000);
    await restarted(g, async () => {
      assert.equal((await g.host.rx('module unload app_dwlbroker.so', { timeoutMs: 20000 })).code, 0);
      assert.equal((await g.host.rx('module load app_dwlbroker.so', { timeoutMs: 20000 })).code, 0);
    });

    const proofs = await g.ledger.proofs();
    const verified = (kind) => proofs.filter((p) => p.kind === kind && p.ok).length;
    t.diagnostic(`${ROUNDS} reloads and an unload with an answer in flight: door ${verified('door')} verified, ` +
      `${releases(g, 'door')} released; light ${verified('light')} verified, ${releases(g, 'light')} switched`);
    await g.ledger.check('after the reloads');
    assert.equal(verified('door') + verified('light'), ROUNDS + 1, 'every operation in flight was answered');
    await g.openProven('app-token-after');
  });

test('an answer held for ever during a reload: the reload ends, the gateway logs in again and opens the next door',
  async (t) => {
    const g = await faultGateway(t, { pictures: 0 });
    await inFlight(g, 'door', 'app-token-held-for-ever', 600000);
    await restarted(g, reload(g));
    assert.ok(g.host.hasLog('-----confirmOpenDoor error'), 'the held request ended as aborted');
    await g.openProven('app-token-after-the-held-one');
    assert.equal(releases(g), 1);
  });
