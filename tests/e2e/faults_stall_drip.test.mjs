// A door answer that stalls and one that drips, under a logged-in gateway, each with the next
// opening already waiting behind it. The stall ends at the low-speed limit (nothing for 30 s),
// the drip (two bytes a second, past the low-speed limit) at the overall time bound of 60 s; both
// as a time-out (28, -1002: unreachable) and never later. (The bounds themselves are
// rest_request_test's, against a bare loopback server.)
//
// May be lost: the opening whose answer stalled or dripped (no release). Not lost: the opening
// waiting behind it is carried out and proven, and its answer brings the gateway back to state 5;
// no release comes without a verified proof.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { faultGateway, releases } from './lib/faults.mjs';

const ROWS = [
  // [what, scripted answer, the bound that ends it]
  ['stalled', { stall_ms: 600000 }, 'low-speed limit'],
  // An answer of about 300 bytes, one byte every half second: 150 s without the bound.
  ['dripping', { pad: 200, chunks: 300, gap_ms: 500 }, 'overall time bound'],
];

test('a stalled and a dripping door answer are cut; the opening waiting behind is proven', async (t) => {
  const g = await faultGateway(t, { pictures: 0 });
  await g.openProven('app-token-first');
  for (const [what, answer, bound] of ROWS) {
    await g.emu.script('/confirmOpenDoor', [answer]);
    const from = g.host.mark();
    const before = releases(g);
    const started = Date.now();
    await g.exec(`opendoor,app-token-${what},1`);
    await g.emu.waitState((s) => s.requests.some((r) => r.path === '/confirmOpenDoor' && r.outcome === 'pending'),
      { what: `the ${what} answer` });
    // The next opening waits in the queue meanwhile.
    await g.exec(`opendoor,app-token-behind-${what},1`);
    assert.match(await g.cli('dwlbroker show taskq'), /E_TASK_DOOR_OPEN/);
    await g.host.waitLog('Destination problem! (28)', { from, timeoutMs: 120000 });
    t.diagnostic(`${what} answer cut after ${Date.now() - started} ms (${bound})`);
    await g.host.waitLog('Network error: E_CL_CLOUD_STATE_SERVICE_UNREACHABLE', { from });
    await g.doorctl.waitFor('DWELLO_DOOR_RELEASE', { count: before + 1, timeoutMs: 20000 });
    await g.stateIs(5);
    const proofs = await g.ledger.check(what);
    assert.ok(proofs.every((p) => p.ok), what);
    assert.equal(releases(g), before + 1, `${what}: only the opening behind is released`);
  }
  await g.openProven('app-token-last');
  await g.ledger.check('at the end');
});
