// The worker's stop flag: what every wait of the worker (a transfer, a command line, the task
// semaphore) checks so that unload and reload never wait for a stalled server.
#pragma once

#include <atomic>

// Set by unload (and reload, when it restarts the worker) to stop the worker: it is woken
// through task_sem and a transfer in progress is aborted by the transfer's progress callback.
// The worker is never cancelled.
extern std::atomic<bool> gb_WorkerStop;

// True on the worker thread once it is told to stop (gb_WorkerStop): what the worker waits
// for (a command line, a transfer) is then given up. False on every other thread, so that
// unload's own command lines still run.
bool _dwlBrokerWorkerStopRequested();
// Marks the calling thread as the worker (its first step).
void _dwlBrokerWorkerThreadMark();
