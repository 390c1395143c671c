// The cloud worker thread: the only thread that talks to the cloud.
#pragma once

struct st_Task;

// Thread entry. Runs until a service-reset task or until the module stops it.
void *_dwlBrokerQUVThread(void *arg);
// Image list push: its own transfer and answer check.
void _cloudclientRestImageListRequest(st_Task *task);
// Reads the image list answer in gst_Response. 0 ok, -1 otherwise.
int _cloudclientImageListCheck();
