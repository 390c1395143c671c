// Task preparation and the command pipe "/tmp/cmd.fifo".
#pragma once

#include <cstdint>

// Builds, fills and queues a task. 1 queued, 0 not.
int _dwlBrokerTaskPrepare(uint32_t type, const void *data, uint32_t size);
// Asks for a task through the command pipe (one byte). Never blocks.
void _dwlBrokerWriteTaskCommand(uint32_t type);
// Command-pipe reader on sched_timer: one byte per run; returns 1000.
int _dwlBrokerCmdWatcher(const void *data);
