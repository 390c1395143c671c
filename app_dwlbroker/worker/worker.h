// The cloud worker thread: the only thread that talks to the cloud.
#pragma once

// Thread entry. Runs until a service-reset task or until the module stops it.
void *_dwlBrokerQUVThread(void *arg);
