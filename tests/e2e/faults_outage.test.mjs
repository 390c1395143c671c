// The cloud gone for a minute: the emulator stopped and its port held closed (bound, not
// listening, so every connection is refused and nothing else takes the port), while the
// operator asks for a login and the application tries the door; then the cloud starts again on
// the same port, knowing no session. The login is retried with its backoff through the outage
// and gets through once the cloud is back.
//
// The outage lasts DWL_OUTAGE_SECONDS (default 60 s). The worst case of the whole scenario is
// about 140 s: the minute, then up to 66 s until the retry that falls after the cloud's return.
//
// May be lost: the login and the door openings asked for during the outage (the dialplan refuses
// them while no login holds: "interface busy"). Not lost: no release during the outage, the
// retries keep their backoff (no login storm), the gateway is back in state 5 within the
// backoff's ceiling of the cloud's return, the first login the cloud sees after its return is
// taken, and the openings after it are proven.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { faultGateway, holdPortClosed, outageMs, releases } from './lib/faults.mjs';

const outage = outageMs();
// The longest wait between two retries is two minutes; add the login's own time.
const BACK_WITHIN_MS = 120000 + 30000;

test(`connections refused for ${outage / 1000} s: the login retried with backoff, back in state 5`, async (t) => {
  const g = await faultGateway(t, { pictures: 0 });
  await g.openProven('app-token-before');
  const tries = /login failed: next try in (\d+) ms/;
  let from;
  let outageStart;
  await g.restartCloud(async (port) => {
    const hold = await holdPortClosed(port);
    try {
      from = g.host.mark();
      outageStart = Date.now();
      await g.cli('dwlbroker relogin');
      await g.host.waitLog(/curl\[E_CL_CLOUD_STATE_PEND_LOGIN\] - fail on .*\(7\)/, { from });
      for (let i = 0; Date.now() - outageStart < outage; i++) {
        // The application tries the door every few seconds: refused while the login is pending.
        await g.exec(`opendoor,app-token-outage-${i},1`);
        await new Promise((r) => setTimeout(r, Math.min(5000, Math.max(0, outage - (Date.now() - outageStart)))));
      }
      assert.ok(g.host.hasLog('_dwlBrokerDoorRelease - interface busy', { from }), 'openings refused in the outage');
      assert.notEqual(await g.cloudState(), 5);
    } finally {
      await hold.release();
    }
  });
  const back = Date.now();
  await g.stateIs(5, BACK_WITHIN_MS);
  t.diagnostic(`logged in ${Date.now() - back} ms after the cloud came back`);

  // The retries kept their backoff: each wait within its ceiling, the ceiling doubling up to
  // two minutes, so only a handful of them fit into the outage.
  const waits = g.host.lines().slice(from).map((l) => tries.exec(l)).filter(Boolean).map((m) => Number(m[1]));
  assert.ok(waits.length >= 2, `retries ${waits}`);
  waits.forEach((w, i) => {
    const ceiling = Math.min(2000 * 2 ** i, 120000);
    assert.ok(w >= 500 && w <= ceiling, `retry ${i + 1} after ${w} ms (ceiling ${ceiling})`);
  });
  const logins = await g.requests('/login');
  assert.equal(logins[0].statuscode, 0, 'the first login after the return is taken');

  assert.equal(releases(g), 1, 'no release during the outage');
  await g.openProven('app-token-after-1');
  await g.openProven('app-token-after-2');
  const proofs = await g.ledger.check('after the outage');
  assert.equal(proofs.filter((p) => p.kind === 'door' && p.ok).length, 3);
});
