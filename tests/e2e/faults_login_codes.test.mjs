// Every result code the gateway knows, answered by the cloud once each to a login (started by
// the operator's "dwlbroker relogin"). Each row checks the reaction of a pending login (log
// lines, the time client for a certificate failure, the retry after the backoff, none for a
// refused account), and that the gateway is logged in again with the next door opening proven.
//
// May be lost: the login that got the code (the gateway is out of state 5 until the retry, or
// for a refused account until the operator's next login). Not lost: the door TAN stays in step
// through every failed login (each next opening is proven), no release comes without a verified
// proof, and the time client starts only for a certificate failure.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { CODES, faultGateway, loginAndCourse, nameOf } from './lib/faults.mjs';
import { waitFor } from './lib/world.mjs';

test('every result code answered to a login: the reaction, then logged in and the next opening proven', async (t) => {
  const g = await faultGateway(t, { pictures: 0 });
  const ntpcRan = path.join(g.root, 'tmp', 'ntpc.ran');
  const ntpcRuns = () => (fs.existsSync(ntpcRan) ? fs.readFileSync(ntpcRan, 'utf8').split('\n').filter(Boolean).length : 0);
  for (const code of CODES) {
    const row = `login row ${code}`;
    await g.emu.script('/login', [{ statuscode: code }]);
    const from = g.host.mark();
    const ntpc = ntpcRuns();
    await g.cli('dwlbroker relogin');
    await g.host.waitLog(`REST Error(${code}): ${nameOf(code)}`, { from, timeoutMs: 20000 });
    await g.host.waitLog(`: statecode ${nameOf(code)}`, { from });
    if (code === -1005) {
      // A certificate failure at a login starts the time client.
      await g.host.waitLog('E_CL_CLOUD_STATE_PEND_LOGIN: statecode E_RESTCODE_CERT_FAILED', { from });
      await waitFor(() => ntpcRuns() > ntpc, { what: 'ntpc started' });
    } else if (code !== -999) {
      await g.host.waitLog("I don't know what I should do with this error", { from });
    }
    if (code === -1 || code === -3) {
      // A refused account is not retried before the relogin period: the operator logs in again.
      assert.ok(!g.host.hasLog('login failed: next try in', { from }), row);
      assert.equal(await g.cloudState(), 6, row);
      await g.cli('dwlbroker relogin');
    } else {
      await g.host.waitLog('login failed: next try in', { from });
    }
    await loginAndCourse(g, from);
    await g.stateIs(5);
    if (code !== -1005) assert.equal(ntpcRuns(), ntpc, `${row}: the time client only for a certificate failure`);
    await g.openProven(`app-token-login${code}`);
    await g.ledger.check(row);
  }
});
