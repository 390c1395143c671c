// The cloud's SIP side for the scenarios in the real PBX: SIPp (Debian's sip-tester) with the
// scenario files of tests/e2e/sip/, over TCP on loopback, each process on ports of its own and
// in a folder of its own under ROOT/tmp/ (its logs and message traces).
//
// Exports:
//   SIPP                           the SIPp program (DWL_SIPP, else sipp on PATH)
//   udpPort()                      -> Promise of a loopback UDP port that was free a moment ago,
//                                  with the one two above it free too (SIPp's RTP echo takes both)
//   startCloudSip(root, { user, password, port, expires = 5 })
//                                  -> Promise of the cloud's SIP server (cloud_server.xml) on
//                                  127.0.0.1:PORT (a free one when not given), resolved once it
//                                  listens: the registrar of the account USER/PASSWORD (each
//                                  REGISTER challenged and its digest checked; a wrong one gets
//                                  403), the answer to the qualify, the agent that answers a
//                                  doorbell call and echoes its RTP, and hangs up after 4 s
//                                  unless the gateway does first. Registrations last EXPIRES s.
//     .port, .mediaPort
//     .events()                    [{ event, tick, callId, text }] so far, event one of
//                                  registered, refused, options, invite, answered, hangup
//                                  (text: the rest of the log line)
//     .waitEvent(event, { count = 1, from = 0, timeoutMs, match })
//                                  bounded wait for COUNT such events from index FROM on (match:
//                                  a RegExp their text must match); resolves to the last one
//     .echoed()                    -> Promise of the RTP packets the agent received and sent
//                                  back so far
//     .messages()                  the SIP messages SIPp received and sent, as it traced them
//     .stop()                      -> Promise; the process ended (SIGTERM, then SIGKILL)
//   callDoor(root, { pbxPort, extension, from = '127.0.0.1' })
//                                  -> Promise of { answered, refused, echoed, messages, events }:
//                                  the smartphone application calls the door (cloud_call.xml)
//                                  from FROM (an address of 127.0.0.0/8) to the PBX's SIP port over
//                                  TCP, talks 3 s (echoing the door's RTP) and hangs up
import { spawn } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { freePort } from './host.mjs';
import { waitFor } from './world.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const SCENARIOS = path.resolve(HERE, '..', 'sip');
export const SIPP = process.env.DWL_SIPP || 'sipp';

const running = new Set();
process.on('exit', () => {
  for (const p of running) {
    try { p.kill('SIGKILL'); } catch { /* already gone */ }
  }
});

function bindUdp(port) {
  return new Promise((resolve) => {
    const s = dgram.createSocket('udp4');
    s.once('error', () => { s.close(); resolve(null); });
    s.bind(port, '127.0.0.1', () => resolve(s));
  });
}

export async function udpPort() {
  for (let i = 0; i < 50; i++) {
    const a = await bindUdp(0);
    if (!a) continue;
    const { port } = a.address();
    const b = port + 2 <= 65535 ? await bindUdp(port + 2) : null;
    a.close();
    if (b) {
      b.close();
      return port;
    }
  }
  throw new Error('no free pair of UDP ports on 127.0.0.1');
}

// The text of a file SIPp writes, '' while it is not there.
const readText = (file) => {
  try { return fs.readFileSync(file, 'latin1'); } catch { return ''; }
};

const EVENT = /^(\d+) (registered|refused|options|invite|answered|hangup) (\S+)\s*(.*)$/;
const ECHOED = /(\d+) Total echo RTP pckts 1st stream/g;

// Resolves once something listens on 127.0.0.1:PORT (TCP).
function listening(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

// One SIPp process in DIR with ARGS.
function runSipp(dir, args) {
  fs.mkdirSync(dir, { recursive: true });
  const logFile = path.join(dir, 'events.log');
  const messageFile = path.join(dir, 'messages.log');
  const screenFile = path.join(dir, 'screen.log');
  const proc = spawn(SIPP, [...args, '-nostdin', '-screen_file', screenFile, '-trace_logs', '-log_file', logFile, '-trace_msg',
    '-message_file', messageFile, '-trace_err', '-error_file', path.join(dir, 'errors.log')],
  { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
  running.add(proc);
  // Off a terminal SIPp prints only its statistics, when it ends; SIGUSR2 has its screens with
  // the RTP figures written into the screen file at once.
  let stderr = '';
  proc.stdout.resume();
  proc.stderr.on('data', (d) => { stderr += d; });
  const echoedOf = (text) => Math.max(0, ...[...text.matchAll(ECHOED)].map((m) => Number(m[1])));
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => { running.delete(proc); resolve({ code, signal }); }));
  const events = () => readText(logFile).split('\n').map((l) => EVENT.exec(l.trim())).filter(Boolean)
    .map((m) => ({ tick: Number(m[1]), event: m[2], callId: m[3], text: m[4] }));
  return {
    proc,
    exited,
    events,
    async echoed() {
      if (proc.exitCode !== null || proc.signalCode !== null) throw new Error('SIPp has ended: no screen to read');
      fs.rmSync(screenFile, { force: true });
      proc.kill('SIGUSR2');
      return waitFor(() => {
        const text = readText(screenFile);
        return /Total echo RTP pckts 2nd stream/.test(text) ? { n: echoedOf(text) } : null;
      }, { timeoutMs: 5000, intervalMs: 20, what: 'the SIPp screen' }).then((r) => r.n);
    },
    messages: () => readText(messageFile),
    stderr: () => stderr,
    async stop() {
      if (proc.exitCode !== null || proc.signalCode !== null) return;
      proc.kill('SIGTERM');
      const t = setTimeout(() => proc.kill('SIGKILL'), 3000);
      await exited;
      clearTimeout(t);
    },
  };
}

let serial = 0;

export async function startCloudSip(root, { user, password, port, expires = 5 } = {}) {
  const sipPort = port || await freePort();
  const mediaPort = await udpPort();
  const dir = path.join(root, 'tmp', `cloud-sip-${++serial}`);
  const sipp = runSipp(dir, ['-sf', path.join(SCENARIOS, 'cloud_server.xml'), '-t', 't1', '-i', '127.0.0.1', '-bind_local',
    '-p', String(sipPort), '-mi', '127.0.0.1', '-mp', String(mediaPort), '-rtp_echo',
    '-set', 'user', user, '-set', 'password', password, '-set', 'expires', String(expires)]);
  await waitFor(async () => {
    if (sipp.proc.exitCode !== null) throw new Error(`SIPp exited: ${sipp.stderr()}`);
    return listening(sipPort);
  }, { timeoutMs: 10000, what: 'SIPp listening' });
  return {
    port: sipPort,
    mediaPort,
    dir,
    events: sipp.events,
    echoed: sipp.echoed,
    messages: sipp.messages,
    stop: sipp.stop,
    async waitEvent(event, { count = 1, from = 0, timeoutMs = 15000, match } = {}) {
      let seen = [];
      try {
        return await waitFor(() => {
          seen = sipp.events().slice(from).filter((e) => e.event === event && (!match || match.test(e.text)));
          return seen.length >= count ? seen[seen.length - 1] : null;
        }, { timeoutMs, intervalMs: 50, what: `${count} × ${event} at the cloud's SIP server` });
      } catch (e) {
        e.message += `\nits events: ${JSON.stringify(sipp.events().slice(-10))}\n${sipp.stderr().slice(-2000)}`;
        throw e;
      }
    },
  };
}

export async function callDoor(root, { pbxPort, extension, from = '127.0.0.1' }) {
  const dir = path.join(root, 'tmp', `cloud-call-${++serial}`);
  // The scenario holds SIPp up after the call, so that its RTP figures can be read; then it is
  // stopped.
  const sipp = runSipp(dir, [`127.0.0.1:${pbxPort}`, '-sf', path.join(SCENARIOS, 'cloud_call.xml'), '-t', 't1', '-i', from,
    '-bind_local', '-p', String(await freePort()), '-mi', from, '-mp', String(await udpPort()), '-rtp_echo',
    '-s', extension, '-m', '1', '-timeout', '90s']);
  let ended = null;
  try {
    ended = await waitFor(() => {
      if (sipp.proc.exitCode !== null) throw new Error(`SIPp ended (${sipp.proc.exitCode}): ${sipp.stderr()}`);
      return sipp.events().find((e) => e.event === 'hangup' || e.event === 'refused');
    }, { timeoutMs: 30000, intervalMs: 50, what: 'the end of the call to the door' });
  } finally {
    if (!ended) await sipp.stop();
  }
  const echoed = await sipp.echoed();
  await sipp.stop();
  const events = sipp.events();
  return {
    answered: events.some((e) => e.event === 'answered'),
    refused: events.find((e) => e.event === 'refused') || null,
    echoed,
    events,
    messages: sipp.messages(),
    stderr: sipp.stderr(),
  };
}
