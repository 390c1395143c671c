// What the cloud client start has made, kept outside gst_CloudClient: the loader zero-fills
// the record at every load and reload, and reload must still know which library, database,
// queue and pipe descriptors exist so that it makes each of them exactly once.
//
// Only the host thread of load, unload and reload uses this record.
#pragma once

struct st_CloudClientResources {
	bool b_Started;      // _cloudclientInitialize ran at least once
	bool b_CurlReady;    // curl_global_init done
	bool b_DbOpen;       // device database opened
	bool b_QueueReady;   // task_sem and the queue made
	int s32_VFrameFifo;  // read end of "/tmp/vframe.fifo", -1 none
	int s32_CmdFifo;     // read end of "/tmp/cmd.fifo", -1 none
};

extern st_CloudClientResources gst_Resources;

// Puts the pipe descriptors back into the record (after the loader's zero-fill).
void _cloudclientPipesRestore();
// Releases everything the start made (unload): library, database, pipes, queue.
void _cloudclientResourcesRelease();
