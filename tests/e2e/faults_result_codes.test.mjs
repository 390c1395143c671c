// Every result code the gateway knows, answered by the cloud once each to a door opening of a
// logged-in gateway (faults_login_codes has the same table answered to a login). Each row
// checks the module's reaction (log lines, the REST error file, the cloud state, the follow-up
// it asks for) and that the gateway is back in state 5 with the next door opening proven.
//
// May be lost: the door opening that got the code. Not lost: the door TAN stays in step with
// the cloud through every row (each next opening is proven), no release comes without a
// verified proof, and the gateway is back in state 5 after every row.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { CODES, esc, faultGateway, loginAndCourse, nameOf, releases, restErrorFileHolds } from './lib/faults.mjs';

test('every result code answered to a door opening: the reaction, then the next opening proven', async (t) => {
  const g = await faultGateway(t, { pictures: 0 });
  for (const code of CODES) {
    const row = `door row ${code}`;
    await g.emu.script('/confirmOpenDoor', [{ statuscode: code }]);
    const from = g.host.mark();
    const before = releases(g);
    await g.exec(`opendoor,app-token${code},1`);
    await g.host.waitLog(`REST Error(${code}): ${nameOf(code)}`, { from, timeoutMs: 20000 });
    await restErrorFileHolds(g, code);
    if (code === -4) {
      // No permission: registered again and a new login.
      await loginAndCourse(g, from);
    } else if (code === -1002) {
      // Unreachable until the gateway's connectivity check finds the SIP peer registered.
      await g.host.waitLog('Network error: E_CL_CLOUD_STATE_SERVICE_UNREACHABLE', { from });
      assert.equal(await g.cloudState(), 2, row);
      g.command(11);
      await g.host.waitLog('--restart login process', { from, timeoutMs: 20000 });
      await loginAndCourse(g, from);
    } else if (code === -7) {
      // One invalid signature is only counted.
      assert.ok(!g.host.hasLog(/ERROR\[\d+\]:? .*REST Error: /, { from }), row);
    } else {
      await g.host.waitLog(new RegExp(`ERROR\\[\\d+\\]:? .*REST Error: ${esc(nameOf(code))}$`), { from });
    }
    await g.stateIs(5);
    assert.equal(releases(g), before, `${row}: no release`);
    await g.openProven(`app-token-next${code}`);
    await g.ledger.check(row);
  }
  const proofs = await g.ledger.check('at the end');
  assert.ok(proofs.every((p) => p.ok));
  assert.equal(proofs.length, CODES.length);
});
