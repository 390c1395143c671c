// Door openings in a loop against slow door answers while logins come from every side: the
// relogin timer (every minute), a local process writing the login byte 0 into the command pipe,
// and the installer's "dwlbroker relogin". A login's TANs take effect when the worker sends the
// login, never while an answer is in flight, so every answer is checked against the TAN its own
// request carried: every opening the cloud proved is released, and no other. A login already
// waiting in the queue is not queued a second time.
//
// The figures (openings asked for, proved, released, lost; logins) are printed as diagnostics.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { faultGateway, releases } from './lib/faults.mjs';
import { waitFor } from './lib/world.mjs';

// Long enough for one run of the relogin timer (valtm = 1: a minute after the load).
const TRIAL_MS = 75000;
// Each door answer waits this long: the worker is inside a door request most of the time.
const STALL_MS = 2500;
const PIPE_EVERY_MS = 4000;
const CLI_EVERY_MS = 7000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Runs body() every `every` ms until the trial ends; resolves when the last run has ended.
async function every(every, until, body) {
  while (Date.now() < until) {
    await body();
    await sleep(every);
  }
}

const loginsQueued = (taskq) => taskq.split('\n').filter((l) => l.includes('E_TASK_LOGIN')).length;

test('openings against slow answers under logins from the timer, the pipe and the CLI: every proved opening is released', async (t) => {
  const g = await faultGateway(t, { pictures: 0, valtm: 1 });
  const loginsBefore = (await g.emu.state()).logins;
  const released0 = releases(g);
  const proofs0 = (await g.ledger.proofs()).filter((p) => p.kind === 'door').length;
  const from = g.host.mark();
  // Far more slow answers than the trial can use; the rest is taken back afterwards.
  await g.emu.script('/confirmOpenDoor', Array.from({ length: 200 }, () => ({ stall_ms: STALL_MS })));

  const until = Date.now() + TRIAL_MS;
  let asked = 0;
  let mostLoginsQueued = 0;
  const openings = every(300, until, async () => {
    asked++;
    await g.exec(`opendoor,trial-token-${asked},1`);
    mostLoginsQueued = Math.max(mostLoginsQueued, loginsQueued(await g.cli('dwlbroker show taskq')));
  });
  // Two login bytes at once: the command watcher takes them a second apart, while the worker
  // waits for a door answer, so the second finds the first still queued.
  const pipe = every(PIPE_EVERY_MS, until, async () => g.command(0, 0));
  const cli = every(CLI_EVERY_MS, until, async () => { await g.cli('dwlbroker relogin'); });
  await Promise.all([openings, pipe, cli]);

  // The trial is over: no further slow answers, and everything queued is carried out.
  await g.emu.script('/confirmOpenDoor', []);
  await waitFor(async () => (await g.cli('dwlbroker show taskq')).includes('No task in queue') &&
    !(await g.emu.state()).requests.some((r) => r.outcome === 'pending'),
  { timeoutMs: 60000, intervalMs: 250, what: 'the queue drained' });

  const proofs = (await g.ledger.proofs()).filter((p) => p.kind === 'door').slice(proofs0);
  const proved = proofs.filter((p) => p.ok).length;
  // The door controller reads the signal pipe on its own: give it a moment for the last one.
  await waitFor(() => releases(g) - released0 >= proved, { timeoutMs: 5000, what: 'the last release' })
    .catch(() => {});
  const released = releases(g) - released0;
  const logins = (await g.emu.state()).logins - loginsBefore;
  const refused = g.host.lines().slice(from).filter((l) => l.includes('different TAN')).length;
  t.diagnostic(`openings asked ${asked}, answered with a proof ${proofs.length}, proved ${proved}, ` +
    `released ${released}, lost ${proved - released}; refused here ${refused}; logins ${logins}; ` +
    `most logins queued at once ${mostLoginsQueued}`);

  assert.ok(g.host.hasLog('@reLogin: next call in 60 s', { from }), 'the relogin timer ran during the trial');
  assert.ok(proved >= 10, `enough openings proved to mean something (${proved})`);
  assert.ok(logins >= 5, `enough logins during the trial (${logins})`);
  assert.equal(released, proved, 'every opening the cloud proved is released, and no other');
  assert.equal(refused, 0, 'no proof refused: the cloud never answered a wrong one');
  assert.ok(mostLoginsQueued <= 1, `a login already waiting is not queued again (${mostLoginsQueued} at once)`);
  await g.ledger.check('after the trial');
  // And the gateway goes on as before.
  await g.stateIs(5);
  await g.openProven('after-the-trial');
});
