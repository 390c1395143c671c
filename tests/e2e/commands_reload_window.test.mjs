// Calls that arrive while the module reloads: a dialplan call and a console command in the reload
// window wait for the reload to end and are then carried out; none is dropped without a word.
//
// Reloads follow each other while a channel calls "endcall" (one notice per call carried out)
// and a console asks "dwlbroker show state" (one line per call) as fast as they can.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { faultGateway } from './lib/faults.mjs';

const RELOADS = 12;

test('dialplan and console calls during reloads wait for the reload and are carried out', async (t) => {
  const g = await faultGateway(t, { pictures: 0 });
  const from = g.host.mark();
  let reloading = true;
  let dialplanCalls = 0;
  const shown = [];
  const channel = (async () => {
    while (reloading) {
      await g.exec('endcall,x,1');
      dialplanCalls++;
    }
  })();
  const console = (async () => {
    while (reloading) shown.push(await g.cli('dwlbroker show state'));
  })();
  for (let i = 0; i < RELOADS; i++) {
    const r = await g.host.rx('module reload app_dwlbroker.so', { timeoutMs: 20000 });
    assert.equal(r.code, 0, `reload ${i}: ${r.stdout}${r.stderr}`);
    await g.host.waitLog('dwellobroker: reloaded module', { from, count: i + 1 });
  }
  reloading = false;
  await Promise.all([channel, console]);

  const carriedOut = g.host.lines().slice(from).filter((l) => l.includes('<==2 disable video')).length;
  const held = g.host.lines().slice(from).filter((l) => l.includes('waited for the reload')).length;
  t.diagnostic(`${RELOADS} reloads; dialplan calls ${dialplanCalls}, carried out ${carriedOut}; ` +
    `console calls ${shown.length}, answered ${shown.filter((s) => /^E_CL_CLOUD_STATE_\w+\n$/.test(s)).length}; ` +
    `calls that waited for a reload ${held}`);
  assert.equal(carriedOut, dialplanCalls, 'every dialplan call is carried out');
  for (const s of shown) assert.match(s, /^E_CL_CLOUD_STATE_\w+\n$/, 'every console call answers');
  await g.stateIs(5);
  await g.openProven('after-the-reloads');
});
