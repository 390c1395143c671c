// Module load, unload and reload, and the cloud client start.
#pragma once

int load_module();
int unload_module();
int reload();

// Starts the cloud client: library, device database, scheduler threads, pipes, locks, error
// files, queue and worker. 1 done, 0 failed (a message is logged for each failure).
int _cloudclientInitialize();
// Relogin timer on sched_timer; returns the next delay in milliseconds.
int _dwlBrokerReLoginThread(const void *data);

#include <atomic>

// Set by unload (and reload, when it restarts the worker) to stop the worker: it is woken
// through task_sem and a transfer in progress is aborted by the transfer's progress callback.
// The worker is never cancelled.
extern std::atomic<bool> gb_WorkerStop;
