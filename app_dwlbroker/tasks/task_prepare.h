// Task preparation and the command pipe "/tmp/cmd.fifo".
#pragma once

#include <cstdint>

struct st_Task;

// Builds, fills and queues a task. 1 queued, 0 not.
int _dwlBrokerTaskPrepare(uint32_t type, const void *data, uint32_t size);
// Writes the request URL of a task of that type: the base URL followed by the REST path;
// for a video frame the same address over plain HTTP followed by "/pushImage". Types
// without a REST path get an empty URL. 0 done, -1 the URL cannot be made (logged).
int _dwlBrokerTaskUrlSet(st_Task *task, uint32_t type);
// Asks for a task of the type (its low 8 bits) with one of the module's own commands: kept in
// the module's own command queue, which the command watcher takes before the command pipe,
// so a flood of the pipe from outside cannot hold it up. A command of that type that waits
// already is not added again. Any thread; never blocks.
void _dwlBrokerWriteTaskCommand(uint32_t type);
// The next of the module's own commands (the byte), or -1 when none waits. Command watcher.
int _dwlBrokerOwnCommandTake();
// Forgets the module's own commands that wait (unload).
void _dwlBrokerOwnCommandsClear();
// Command watcher on sched_timer: one command per run, the module's own (a login retry that
// is due among them) before a byte of the pipe; returns 1000.
int _dwlBrokerCmdWatcher(const void *data);
