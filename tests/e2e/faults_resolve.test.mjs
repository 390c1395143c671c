// The cloud's host name stops resolving under a logged-in gateway, and resolves again. The name
// is switched in the configuration and the module reloaded (no resolver is touched: a label of 70
// characters under .quv.invalid is refused by the C library without a query), then switched back.
//
// May be lost: the logins and the door openings asked for while the name does not resolve (the
// dialplan refuses the openings: the gateway is unreachable). Not lost: no release while the name
// does not resolve, the gateway back in state 5 with the name, and the next openings proven with
// the door TAN still in step.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { configDir } from './lib/host.mjs';
import { faultGateway, releases } from './lib/faults.mjs';

const UNRESOLVABLE = `${'q'.repeat(70)}.quv.invalid`;

test('the host name stops resolving and resolves again', async (t) => {
  const g = await faultGateway(t, { pictures: 0 });
  const conf = path.join(configDir(g.root), 'dwlbroker.conf');
  const good = fs.readFileSync(conf, 'utf8');
  await g.openProven('app-token-before');

  fs.writeFileSync(conf, good.replace(/^srv_url = https:\/\/127\.0\.0\.1:/m, `srv_url = https://${UNRESOLVABLE}:`));
  let from = g.host.mark();
  assert.equal((await g.host.rx('module reload app_dwlbroker.so')).code, 0);
  await g.host.waitLog(/curl\[E_CL_CLOUD_STATE_PEND_LOGIN\] - fail on .*\(6\)/, { from, timeoutMs: 20000 });
  await g.stateIs(2);
  await g.host.waitLog('login failed: next try in', { from });
  const requests = (await g.emu.state()).counts.requests;
  await g.exec('opendoor,app-token-unresolved,1');
  await g.host.waitLog('_dwlBrokerDoorRelease - interface busy E_CL_CLOUD_STATE_SERVICE_UNREACHABLE', { from });
  // A retry on its backoff, still without the name.
  await g.host.waitLog(/curl\[\S+\] - fail on .*\(6\)/, { from, count: 2, timeoutMs: 20000 });
  assert.equal((await g.emu.state()).counts.requests, requests, 'nothing reached the cloud');
  assert.equal(releases(g), 1);

  fs.writeFileSync(conf, good);
  from = g.host.mark();
  assert.equal((await g.host.rx('module reload app_dwlbroker.so')).code, 0);
  await g.host.waitLog('--- login done (statecode 0)----', { from, timeoutMs: 30000 });
  await g.stateIs(5);
  await g.openProven('app-token-after-1');
  await g.openProven('app-token-after-2');
  const proofs = await g.ledger.check('after the name resolves again');
  assert.equal(proofs.filter((p) => p.kind === 'door' && p.ok).length, 3);
});
