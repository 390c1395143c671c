// A whole gateway for the product scenarios: a root with the demo device database (two doors) and
// camera pictures in the store, the emulator, the door controller, and the host with the module,
// logged in. Built on world.mjs and host.mjs.
//
// Exports:
//   makePictures(root, { count = 3, name = 'Haustuer', start })
//                                  -> the file names: COUNT small real JPEGs (cjpeg) in
//                                  ROOT/data/pic_storage named "EPOCH-NAME.jpg", one hour apart
//                                  from START (epoch seconds; default: yesterday)
//   startGateway({ pictures = 3, valtm = 60, doorctl = true, debug, prepare, uid = '0123456789',
//                  sipExpires = 60 })
//                                  prepare(root): called once the root, its device database
//                                  and pictures are made, before the host starts; uid: the
//                                  configured identifier ('0000000000': derived from the radio
//                                  identity, [siblings] rfpi = 0009212345678)
//                                  -> Promise of { root, emu, host, doorctl, cloudState(), stop(),
//                                  cloudSip, sipAccount }, resolved once the gateway is logged in
//                                  (cloud state 5) and its door list has reached the emulator. The
//                                  manager account (mgr / pondwake on a free port) and a
//                                  registered SIP peer are configured, so the connectivity check
//                                  passes: on the real PBX the peer is the cloud's SIP server
//                                  (SIPp, lib/cloudsip.mjs, cloudSip) on a port of its own, whose
//                                  account sipAccount ({ sipName, sipPassword, sipHost, sipPort })
//                                  the emulator provisions; it is qualified and the gateway
//                                  registered there before this resolves.
//                                  sipExpires: the registrar's expiry (s). stop() stops host,
//                                  door controller, the cloud's SIP server and emulator (also
//                                  when the test ends).
//   sipPeerReachable(host)         waits until the real PBX's SIP driver finds the peer reachable
//   sipRegistry(host), sipRegistered(host)
//                                  the real PBX's registrations; waits until one is Registered
//   sipChannelStats(host)          the RTP figures of its SIP calls now
//   rtpQuality(text)               the figures a call's RTPAUDIOQOS text gives
//   sipPassword()                  a fresh SIP password

import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { SOURCE_DIR, makeRoot, startDoorctl, startEmulator, waitFor } from './world.mjs';
import { REAL, freePort, startHost, writeConfig } from './host.mjs';
import { startCloudSip } from './cloudsip.mjs';

// Waits until the real PBX's SIP driver has qualified the cloud's SIP peer (status "OK").
export function sipPeerReachable(host, { timeoutMs = 20000 } = {}) {
  return waitFor(async () => /^\s*Status\s*: OK/m.test((await host.rx('sip show peer sip_quv_in')).stdout),
    { timeoutMs, intervalMs: 250, what: 'the SIP peer qualified' });
}

// The registrations of the real PBX's SIP driver ("sip show registry"): [{ host, username,
// refresh, state }].
export async function sipRegistry(host) {
  const { stdout } = await host.rx('sip show registry');
  return stdout.split('\n').map((l) => /^(\S+:\d+)\s+\S+\s+(\S+)\s+(\d+)\s+(.+?)\s{2,}/.exec(l))
    .filter(Boolean).map((m) => ({ host: m[1], username: m[2], refresh: Number(m[3]), state: m[4] }));
}

// Waits until the real PBX's SIP driver is registered at the cloud's SIP server.
export function sipRegistered(host, { timeoutMs = 20000 } = {}) {
  return waitFor(async () => (await sipRegistry(host)).find((r) => r.state === 'Registered'),
    { timeoutMs, intervalMs: 250, what: 'the gateway registered at the cloud' });
}

// The RTP figures of the real PBX's SIP calls ("sip show channelstats"): [{ callId, recv,
// recvLost, sent, sentLost }] (the call identifier cut to its first 11 characters, as shown).
export async function sipChannelStats(host) {
  const { stdout } = await host.rx('sip show channelstats');
  return stdout.split('\n').map((l) => /^\S+\s+(\S+)\s+(?:\S+\s+)?(\d{10})\s+(\d{10})\s+\(.*?\)\s+\S+\s+(\d{10})\s+(\d{10})/.exec(l))
    .filter(Boolean).map((m) => ({ callId: m[1], recv: Number(m[2]), recvLost: Number(m[3]), sent: Number(m[4]),
      sentLost: Number(m[5]) }));
}

// The figures of a call's RTP as the PBX hands them to the dialplan when the call ends
// (RTPAUDIOQOS: "ssrc=…;lp=0;rxcount=N;txcount=N;rlp=0;…"): { rxcount, txcount, lp, rlp }, or null.
export function rtpQuality(text) {
  const m = /lp=(-?\d+);rxjitter=[^;]*;rxcount=(\d+);txjitter=[^;]*;txcount=(\d+);rlp=(-?\d+)/.exec(text || '');
  return m ? { lp: Number(m[1]), rxcount: Number(m[2]), txcount: Number(m[3]), rlp: Number(m[4]) } : null;
}

// A 64 x 48 colour gradient as a binary PPM, turned into a JPEG by cjpeg.
function jpegOf(shade) {
  const w = 64;
  const h = 48;
  const px = Buffer.alloc(w * h * 3);
  for (let i = 0; i < w * h; i++) {
    px[i * 3] = (i % w) * 4;
    px[i * 3 + 1] = Math.floor(i / w) * 5;
    px[i * 3 + 2] = (shade * 80) & 0xff;
  }
  return execFileSync('cjpeg', ['-quality', '70'], { input: Buffer.concat([Buffer.from(`P6\n${w} ${h}\n255\n`), px]) });
}

export function makePictures(root, { count = 3, name = 'Haustuer', start } = {}) {
  const first = start ?? Math.floor(Date.now() / 1000) - 86400;
  const names = [];
  for (let i = 0; i < count; i++) {
    const file = `${first + i * 3600}-${name}.jpg`;
    fs.writeFileSync(path.join(root, 'data', 'pic_storage', file), jpegOf(i));
    names.push(file);
  }
  return names;
}

// A SIP password as the cloud would draw one (letters and digits).
export const sipPassword = () => randomBytes(12).toString('base64').replace(/[^A-Za-z0-9]/g, 'x');

export async function startGateway({ pictures = 3, valtm = 60, doorctl = true, debug, prepare, uid = '0123456789',
  sipExpires = 60 } = {}) {
  const root = makeRoot();
  execFileSync(path.join(SOURCE_DIR, 'sim', 'devdb', 'make-demo-db'), [root]);
  makePictures(root, { count: pictures });
  if (prepare) await prepare(root);
  // The cloud's SIP peer. The stand-in reports it registered by its setting; the real PBX's SIP
  // driver registers at the cloud's SIP server and qualifies it.
  let cloudSip = null;
  let sipAccount = null;
  if (REAL) {
    sipAccount = { sipName: 'quv-gateway', sipPassword: sipPassword(), sipHost: '127.0.0.1' };
    cloudSip = await startCloudSip(root, { user: sipAccount.sipName, password: sipAccount.sipPassword, expires: sipExpires });
    sipAccount.sipPort = String(cloudSip.port);
  }
  const emu = await startEmulator(root);
  if (REAL) await emu.sip(sipAccount);
  const mgr = await freePort();
  writeConfig(root, 'dwlbroker.conf', `[cloud]\nenable = yes\nsrv_url = ${emu.baseUrl}\nuid = ${uid}\n` +
    `phase = 4\nvaltm = ${valtm}\nmgr_user = mgr\nmgr_secret = pondwake\nmgr_port = ${mgr}\n`);
  writeConfig(root, 'pbxhost.conf', `[manager]\nport = ${mgr}\nuser = mgr\nsecret = pondwake\n\n` +
    '[sip]\nregistered = yes\n\n[siblings]\nrfpi = 0009212345678\n');
  writeConfig(root, 'sip.conf', '[general]\ncontext = default\n');
  let ctl = null;
  if (doorctl) {
    ctl = startDoorctl(root);
    await ctl.ready();
  }
  const host = await startHost(root, { modules: ['app_dwlbroker'] });
  if (debug !== undefined) await host.rx(`core set debug ${debug} app_dwlbroker`);
  const cloudState = async () => {
    const r = await host.rx('database get mgmt dwlbrk_state');
    const m = /Value: (-?\d+)/.exec(r.stdout);
    return m ? Number(m[1]) : null;
  };
  const stop = async () => {
    await host.stop();
    if (ctl) await ctl.stop();
    if (cloudSip) await cloudSip.stop();
    await emu.stop();
  };
  try {
    await waitFor(async () => (await cloudState()) === 5, { timeoutMs: 30000, what: 'cloud state 5' });
    await emu.waitState((s) => s.doorLists > 0, { timeoutMs: 30000, what: 'the door list' });
    if (REAL) await sipPeerReachable(host);
    if (REAL) await sipRegistered(host);
  } catch (e) {
    await stop();
    throw e;
  }
  return { root, emu, host, doorctl: ctl, cloudState, stop, cloudSip, sipAccount };
}
