// The gateway's sibling commands that the broker runs as console command lines, on both hosts:
// the stand-in's built-in ones and, in the real PBX, the test module of tests/realpbx. The radio
// identity comes from the root's settings; the other commands only leave a line in the log.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { startHost, writeConfig } from './lib/host.mjs';
import { makeRoot } from './lib/world.mjs';

test('the radio identity from the settings, the camera and SIP device commands logged', async (t) => {
  const root = makeRoot();
  writeConfig(root, 'pbxhost.conf', '[manager]\nport = 0\n[siblings]\nrfpi = 000920012345678\n');
  const host = await startHost(root);
  t.after(() => host.stop());
  assert.deepEqual(await host.rx('kt400x RFPI get'), { code: 0, stdout: '000920012345678', stderr: '' });
  for (const c of ['kt400x video pos set d', 'kt400x video pos set l', 'dwello sipdev on', 'dwello sipdev off',
    'dwello update sipdev']) {
    const from = host.mark();
    assert.equal((await host.rx(c)).stdout, '', c);
    await host.waitLog(new RegExp(`NOTICE\\[\\d+\\]:? \\S+:\\d+ .*: sibling: ${c}$`), { from });
  }
  // Wrong words are refused with the usage, and nothing is logged.
  const from = host.mark();
  assert.match((await host.rx('kt400x video pos set x')).stdout, /Usage|No such command/);
  assert.ok(!host.hasLog('sibling:', { from }));
});

test('without the setting the radio identity is reported missing', async (t) => {
  const root = makeRoot();
  const host = await startHost(root);
  t.after(() => host.stop());
  assert.equal((await host.rx('kt400x RFPI get')).stdout, 'No RFPI configured (pbxhost.conf [siblings] rfpi)\n');
});
