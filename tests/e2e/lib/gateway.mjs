// A whole gateway for the product scenarios: a root with the demo device database (two doors) and
// camera pictures in the store, the emulator, the door controller, and the host with the module,
// logged in. Built on world.mjs and host.mjs.
//
// Exports:
//   makePictures(root, { count = 3, name = 'Haustuer', start })
//                                  -> the file names: COUNT small real JPEGs (cjpeg) in
//                                  ROOT/data/pic_storage named "EPOCH-NAME.jpg", one hour apart
//                                  from START (epoch seconds; default: yesterday)
//   startGateway({ pictures = 3, valtm = 60, doorctl = true, debug, prepare, uid = '0123456789' })
//                                  prepare(root): called once the root, its device database
//                                  and pictures are made, before the host starts; uid: the
//                                  configured identifier ('0000000000': derived from the radio
//                                  identity, [siblings] rfpi = 0009212345678)
//                                  -> Promise of { root, emu, host, doorctl, cloudState(), stop(),
//                                  sipPort }, resolved once the gateway is logged in (cloud state
//                                  5) and its door list has reached the emulator. The manager
//                                  account (mgr / pondwake on a free port) and a registered SIP
//                                  peer are configured, so the connectivity check passes (on the
//                                  real PBX the peer is the PBX's own SIP port sipPort, which the
//                                  emulator provisions, and it is qualified before this resolves).
//                                  stop() stops host, door controller and emulator (also when the
//                                  test ends).
//   sipPeerReachable(host)         waits until the real PBX's SIP driver finds the peer reachable

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { SOURCE_DIR, makeRoot, startDoorctl, startEmulator, waitFor } from './world.mjs';
import { REAL, freePort, startHost, writeConfig } from './host.mjs';

// Waits until the real PBX's SIP driver has qualified the cloud's SIP peer (status "OK").
export function sipPeerReachable(host, { timeoutMs = 20000 } = {}) {
  return waitFor(async () => /^\s*Status\s*: OK/m.test((await host.rx('sip show peer sip_quv_in')).stdout),
    { timeoutMs, intervalMs: 250, what: 'the SIP peer qualified' });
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

export async function startGateway({ pictures = 3, valtm = 60, doorctl = true, debug, prepare, uid = '0123456789' } = {}) {
  const root = makeRoot();
  execFileSync(path.join(SOURCE_DIR, 'sim', 'devdb', 'make-demo-db'), [root]);
  makePictures(root, { count: pictures });
  if (prepare) await prepare(root);
  // The cloud's SIP peer. The stand-in reports it registered by its setting; the real PBX's SIP
  // driver finds it reachable when the provisioning names the PBX's own SIP port (it answers its
  // own qualify).
  const sipPort = await freePort();
  const emu = await startEmulator(root, REAL ? { sipPort } : {});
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
  const host = await startHost(root, { modules: ['app_dwlbroker'], sipPort });
  if (debug !== undefined) await host.rx(`core set debug ${debug} app_dwlbroker`);
  const cloudState = async () => {
    const r = await host.rx('database get mgmt dwlbrk_state');
    const m = /Value: (-?\d+)/.exec(r.stdout);
    return m ? Number(m[1]) : null;
  };
  const stop = async () => {
    await host.stop();
    if (ctl) await ctl.stop();
    await emu.stop();
  };
  try {
    await waitFor(async () => (await cloudState()) === 5, { timeoutMs: 30000, what: 'cloud state 5' });
    await emu.waitState((s) => s.doorLists > 0, { timeoutMs: 30000, what: 'the door list' });
    if (REAL) await sipPeerReachable(host);
  } catch (e) {
    await stop();
    throw e;
  }
  return { root, emu, host, doorctl: ctl, cloudState, stop, sipPort };
}
