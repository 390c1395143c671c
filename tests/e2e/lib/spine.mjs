// Helpers of the module-frame scenarios: the host run with the module, its stored values, and
// what the host process holds (threads, descriptors).
import assert from 'node:assert/strict';
import fs from 'node:fs';

import { REAL, startHost } from './host.mjs';

// The worker thread's name as the host sets it (cut to 15 characters by the system).
export const WORKER = '_dwlBrokerQUVTh';

// A value of the host's key-value store, read through its console; null when it is not there.
export async function dbValue(host, family, key) {
  const r = await host.rx(`database get ${family} ${key}`);
  const m = /Value: (.*)\n/.exec(r.stdout);
  return m ? m[1] : null;
}

// Threads of the host started by the named function. The stand-in names each thread it starts
// after that function (cut to 15 characters by the system); the real PBX lists them in "core
// show threads" ("0xID FUNCTION started at [LINE] FILE CALLER()").
export async function threadsNamed(host, name) {
  if (REAL) {
    const { stdout } = await host.rx('core show threads');
    return stdout.split('\n').filter((l) => (/^0x[0-9a-f]+ (\S+)\s+started at /.exec(l) || [])[1]?.startsWith(name)).length;
  }
  let n = 0;
  for (const tid of fs.readdirSync(`/proc/${host.pid}/task`)) {
    try {
      if (fs.readFileSync(`/proc/${host.pid}/task/${tid}/comm`, 'utf8').trim() === name) n++;
    } catch { /* the thread ended meanwhile */ }
  }
  return n;
}

// The host's scheduler threads (those of ast_sched_thread_create). In the real PBX its own
// modules have some too, which look the same: the module's are those an unload takes away.
export const schedulerThreads = (host) => threadsNamed(host, REAL ? 'sched_run' : 'sched');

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
