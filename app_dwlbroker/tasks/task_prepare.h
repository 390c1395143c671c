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
// Asks for a task through the command pipe (one byte). Never blocks.
void _dwlBrokerWriteTaskCommand(uint32_t type);
// Command-pipe reader on sched_timer: one byte per run; returns 1000.
int _dwlBrokerCmdWatcher(const void *data);
