// The call, in the real PBX with the cloud's SIP server as a real SIP stack (SIPp, lib/cloudsip.mjs):
// the gateway registers at the host and port the cloud provisioned, over TCP, with the account's
// digest, and registers again before the registration runs out; the doorbell rings the device the
// module attached and the application's agent answers, with the door's audio both ways until one
// side hangs up. The stand-in has no SIP channel: these run in the real PBX only.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { REAL } from './lib/host.mjs';
import { rtpQuality, sipChannelStats, sipRegistry, startGateway } from './lib/gateway.mjs';
import { TIME_SCALE, waitFor } from './lib/world.mjs';

const skip = REAL ? false : 'the stand-in has no SIP channel (runs in the real PBX)';
const EXPIRES = 5;
const UDID = '0123456789';

// The first message of SIPp's message trace that it received and that holds the text.
function received(messages, startLine) {
  const blocks = messages.split(/^-{10,}.*$/m);
  return blocks.find((b) => /message received/.test(b) && b.includes(startLine)) || '';
}

test('the gateway registers where the cloud said, over TCP with the right digest, and again before it runs out', { skip }, async (t) => {
  const g = await startGateway({ sipExpires: EXPIRES, pictures: 0 });
  t.after(() => g.stop());
  const { cloudSip, sipAccount } = g;

  // The registry of the PBX: the provisioned host and port, the account's user, registered.
  const registry = await sipRegistry(g.host);
  assert.deepEqual(registry.map(({ host, username, state }) => ({ host, username, state })),
    [{ host: `127.0.0.1:${cloudSip.port}`, username: sipAccount.sipName, state: 'Registered' }]);
  // The peer is reached over TCP (the SIP driver takes it only with tcpenable on).
  const peer = (await g.host.rx('sip show peer sip_quv_in')).stdout;
  assert.match(peer, /Prim\.Transp\.\s*:\s*TCP/);
  assert.match(peer, new RegExp(`Addr->IP\\s*:\\s*127\\.0\\.0\\.1:${cloudSip.port}\\b`));

  // The registrar checked the digest against the provisioned password and took it: none refused.
  const first = await cloudSip.waitEvent('registered');
  assert.match(first.text, /via\s+SIP\/2\.0\/TCP /);
  assert.match(first.text, new RegExp(`contact\\s+<sip:${UDID}@127\\.0\\.0\\.1:\\d+;transport=TCP>`));
  assert.deepEqual(cloudSip.events().filter((e) => e.event === 'refused'), []);
  const register = received(cloudSip.messages(), 'Authorization: Digest');
  assert.match(register, new RegExp(`username="${sipAccount.sipName}"`));
  assert.ok(!cloudSip.messages().includes(sipAccount.sipPassword), 'the password never goes over the wire');

  // Registered again, each time before the last registration ran out.
  await cloudSip.waitEvent('registered', { count: 3, timeoutMs: 4 * EXPIRES * 1000 });
  const regs = cloudSip.events().filter((e) => e.event === 'registered');
  for (let i = 1; i < regs.length; i++) {
    const gap = regs[i].tick - regs[i - 1].tick;
    assert.ok(gap > 0 && gap < EXPIRES * 1000, `registration ${i} came ${gap} ms after the one before (expiry ${EXPIRES} s)`);
  }
  assert.equal((await sipRegistry(g.host))[0].state, 'Registered');
});

// The doorbell as the gateway's dialplan rings it: the door station's extension dials the device
// the module attached; the door's side sends a tone.
async function ringDoorbell(host) {
  const r = await host.rx('channel originate Local/doorbell@dwl-door/n application Milliwatt');
  assert.equal(r.stdout.trim(), '', r.stdout);
}

test('the doorbell rings the application: answered, audio both ways, and each side can hang up', { skip }, async (t) => {
  const g = await startGateway({ pictures: 0 });
  t.after(() => g.stop());
  const { cloudSip, host } = g;
  const attached = /Value: (.*)/.exec((await host.rx('database get app dev_attached')).stdout)?.[1];
  assert.equal(attached, `SIP/sip_quv_in/${UDID}`);

  // 1. The application's agent hangs up (after four seconds of audio).
  let from = host.mark();
  let events = cloudSip.events().length;
  let echoedBefore = await cloudSip.echoed();
  await ringDoorbell(host);
  await host.waitLog(`doorbell dials ${attached}`, { from });
  const invite = await cloudSip.waitEvent('invite', { from: events });
  await cloudSip.waitEvent('answered', { from: events });
  const byAgent = await cloudSip.waitEvent('hangup', { from: events, timeoutMs: 15000 });
  assert.equal(byAgent.text, 'by agent');
  assert.equal(byAgent.callId, invite.callId);
  const line = await host.waitLog(/doorbell (done|hangup) ANSWER /, { from });
  // Every packet the door sent reached the agent, and every one the agent sent back reached the
  // door: counted by the PBX (RTPAUDIOQOS) and by the agent (its echo), none lost on the way.
  const q = rtpQuality(line);
  assert.ok(q, line);
  const echoed = (await waitFor(async () => {
    const n = (await cloudSip.echoed()) - echoedBefore;
    return n >= q.txcount ? { n } : null;
  }, { timeoutMs: 3000, what: 'the agent\'s count to catch up' }).catch(() => ({ n: null }))).n;
  assert.ok(q.txcount >= 150 / TIME_SCALE, `the door sent ${q.txcount} packets in four seconds`);
  assert.equal(echoed, q.txcount, 'packets the door sent = packets the agent received');
  assert.equal(q.rxcount, echoed, 'packets the agent sent = packets the door received');
  assert.equal(q.lp, 0);

  // The INVITE as the agent received it: to the attached device, over TCP, alaw offered.
  const inviteText = received(cloudSip.messages(), `INVITE sip:${UDID}@127.0.0.1:${cloudSip.port}`);
  assert.match(inviteText, /^Via: SIP\/2\.0\/TCP /m);
  assert.match(inviteText, /^m=audio \d+ RTP\/AVP 8\b/m);
  assert.match(inviteText, /^a=rtpmap:8 PCMA\/8000/m);

  // 2. The door hangs up, two seconds into the call.
  from = host.mark();
  events = cloudSip.events().length;
  echoedBefore = await cloudSip.echoed();
  await ringDoorbell(host);
  const second = await cloudSip.waitEvent('answered', { from: events });
  // Not scaled: the agent hangs up four seconds into the call, whatever the host's speed.
  await new Promise((r) => setTimeout(r, 2000));
  const stats = (await sipChannelStats(host)).find((c) => second.callId.startsWith(c.callId));
  assert.ok(stats && stats.sent >= 50 / TIME_SCALE && stats.recv >= 50 / TIME_SCALE, JSON.stringify(stats));
  assert.equal(stats.recvLost, 0);
  const channels = (await host.rx('core show channels concise')).stdout;
  const door = channels.split('\n').map((l) => l.split('!')[0]).find((n) => /^Local\/doorbell@dwl-door-[0-9a-f]+;1$/.test(n));
  assert.ok(door, `the door's channel among\n${channels}`);
  await host.rx(`channel request hangup ${door}`);
  const byGateway = await cloudSip.waitEvent('hangup', { from: events });
  assert.equal(byGateway.text, 'by gateway');
  assert.ok((await cloudSip.echoed()) - echoedBefore >= stats.sent, 'the agent received what the door had sent');
  assert.deepEqual((await sipChannelStats(host)).filter((c) => c.recvLost || c.sentLost), []);
});
