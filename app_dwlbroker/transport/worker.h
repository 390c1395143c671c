// The cloud worker thread: the only thread that talks to the cloud.
#pragma once

struct st_Task;

// Thread entry. Runs until a service-reset task or until the module stops it.
void *_dwlBrokerQUVThread(void *arg);
// True on the worker thread once it is told to stop (gb_WorkerStop): what the worker waits
// for (a command line, a transfer) is then given up. False on every other thread, so that
// unload's own command lines still run.
bool _dwlBrokerWorkerStopRequested();
// Image list push: its own transfer and answer check.
void _cloudclientRestImageListRequest(st_Task *task);
// Reads the image list answer in gst_Response. 0 ok, -1 otherwise.
int _cloudclientImageListCheck();
