// Module load, unload and reload, and the cloud client start.
#pragma once

#include <cstdint>

int load_module();
int unload_module();
int reload();

// Starts the cloud client: library, device database, scheduler threads, pipes, locks, error
// files, queue and worker. 1 done, 0 failed (a message is logged for each failure).
int _cloudclientInitialize();
// Relogin timer on sched_timer; returns the next delay in milliseconds.
int _dwlBrokerReLoginThread(const void *data);
// The time until the relogin timer runs next, in ms (negative: overdue); the relogin period
// before the timers were ever started. A reload starts the timer again with it, so the
// countdown goes on over the reload.
int64_t _dwlBrokerReLoginLeftMs();

#include <pthread.h>

// The cloud worker thread; valid while _dwlBrokerWorkerRunning().
extern pthread_t worker_thread;

// Starts the worker _dwlBrokerQUVThread (stack 49152 bytes) unless it runs; clears
// gb_WorkerStop first. 0 running, -1 it could not be started (logged).
int _dwlBrokerWorkerStart();
// Stops the worker: sets gb_WorkerStop, posts task_sem and waits for the thread to end.
// Returns at once when no worker was started. Load/unload/reload thread only.
void _dwlBrokerWorkerStop();
bool _dwlBrokerWorkerRunning();
