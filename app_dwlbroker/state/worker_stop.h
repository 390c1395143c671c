// The worker's stop flag: what every wait of the worker (a transfer, a command line, the task
// semaphore) checks so that unload and reload never wait for a stalled server.
#pragma once

#include <atomic>
#include <cstdint>

// Set by unload (and reload, when it restarts the worker) to stop the worker: it is woken
// through task_sem and a transfer in progress is aborted by the transfer's progress callback.
// The worker is never cancelled.
extern std::atomic<bool> gb_WorkerStop;

// How long a stop lets a door-open or light-switch request in flight go on to its answer, in
// ms (3000). The cloud counts a proof once it has answered it: an opening aborted after that is
// lost for good, so such a transfer ends by itself within this bound, and its answer is handled
// (the door released) before the worker stops. Only tests change it.
extern std::atomic<int> gi_ProvenTransferGraceMs;

// True on the worker thread once it is told to stop (gb_WorkerStop): what the worker waits
// for (a command line, a transfer) is then given up. False on every other thread, so that
// unload's own command lines still run.
bool _dwlBrokerWorkerStopRequested();
// Marks the calling thread as the worker (its first step).
void _dwlBrokerWorkerThreadMark();

// Tells the worker to stop (gb_WorkerStop), a door or light transfer in flight from now on
// within gi_ProvenTransferGraceMs.
void _dwlBrokerWorkerStopSet();
// True when a transfer of the worker is to be aborted now: the worker is told to stop, and the
// transfer is no door or light request (proven false), or it is one whose bound has passed.
bool _dwlBrokerTransferAbortDue(bool proven);
