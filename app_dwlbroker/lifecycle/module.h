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
