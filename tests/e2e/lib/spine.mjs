// Helpers of the module-frame scenarios: the host run with the module, its stored values, and
// what the host process holds (threads, descriptors).
import assert from 'node:assert/strict';
import fs from 'node:fs';

import { startHost } from './host.mjs';

// The worker thread's name as the host sets it (cut to 15 characters by the system).
export const WORKER = '_dwlBrokerQUVTh';

// A value of the host's key-value store, read through its console; null when it is not there.
export async function dbValue(host, family, key) {
  const r = await host.rx(`database get ${family} ${key}`);
  const m = /Value: (.*)\n/.exec(r.stdout);
  return m ? m[1] : null;
}

// Threads of the host process with the given name (the host names the threads it starts).
export function threadsNamed(pid, name) {
  let n = 0;
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      if (fs.readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim() === name) n++;
    } catch { /* the thread ended meanwhile */ }
  }
  return n;
}

// Open descriptors of the host process that name file.
export function descriptorsOn(pid, file) {
  let n = 0;
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    try {
      if (fs.readlinkSync(`/proc/${pid}/fd/${fd}`) === file) n++;
    } catch { /* closed meanwhile */ }
  }
  return n;
}

// Runs scenario(host) with the host started in root with the module, then stops the host and
// checks that it ended cleanly, without a sanitizer report. The host is stopped on every way out.
export async function withModuleHost(root, scenario) {
  const host = await startHost(root, { modules: ['app_dwlbroker'] });
  try {
    await scenario(host);
    const r = await host.stop();
    assert.equal(r.code, 0, `host exit ${JSON.stringify(r)}`);
    assert.ok(!host.hasLog(/WARNING: ThreadSanitizer|ERROR: AddressSanitizer|runtime error:/), 'sanitizer report');
  } finally {
    await host.stop();
  }
}
