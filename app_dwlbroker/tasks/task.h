// The task record and the prioritised task queue (the task kinds: task_kind.h).
//
// Producers (dialplan, CLI, load, the scheduler threads) push tasks; the single worker pops
// them by priority class and slot. queue_mutex guards the queue and the freeing of a task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <semaphore.h>

#include "tasks/task_kind.h"

constexpr int kTaskQueueSlots = 80;
constexpr int kImageListEntries = 60;

struct ImageListEntry {
	char sz_File[40];
	char sz_Time[24];
	char sz_Id[24];
	char sz_Name[40];
	char sz_Number[10];
};

struct st_Task {
	E_TASK e_Task;
	char sz_Url[512];
	char sz_Header[512];
	char *psz_Body;
	uint32_t u32_BodyLen;
	ImageListEntry st_ImageList[kImageListEntries];
	int32_t s32_ImageListNum;
	char sz_Token[80];
	// The TANs drawn for this request. Door open, light switch: the first 32 bytes, which
	// become the stored TAN when this request's answer is checked, whatever was drawn for
	// later requests meanwhile. Login: the door TAN, then the light TAN, stored once more
	// when the login is answered with success (the cloud holds them from then on).
	uint8_t u8_Tan[64];
};

struct st_TaskQueue {
	int32_t s32_TaskNum;
	st_Task *pst_Slot[kTaskQueueSlots];
};

extern st_TaskQueue gst_TaskQueue;
extern sem_t task_sem;
struct ast_mutex_info; // the PBX's ast_mutex_t

// 1 queued, 0 not (null task, or no free slot).
int _dwlBrokerTaskPush(st_Task *task);
int32_t _dwlBrokerTaskNumGet();
bool _dwlBrokerTaskExists(uint32_t type);
// The body bytes (u32_BodyLen) of the queued tasks of that type.
uint64_t _dwlBrokerTaskBodyBytes(uint32_t type);
// True when a task of that type with that token is queued or is the one the worker carries out.
bool _dwlBrokerTaskTokenPending(uint32_t type, const char *token);
// Moves the next task into gst_CloudClient.pst_CurTask. Worker only.
void _cloudclientTaskPop();
// Ends the task as the current one (under queue_mutex), then frees its body and its record:
// the token, the TANs and the bodies (secrets) wiped, a video frame's body (the camera's
// picture) and the record's image list not.
void _cloudclientTaskClear(st_Task *task);

// Creates task_sem with the value 1 and empties the queue (cloud client start).
void _dwlBrokerTaskQueueCreate();
// Frees the tasks still queued and destroys task_sem (unload, after the worker has ended).
void _dwlBrokerTaskQueueDestroy();

// Allocation routine for task memory: frees (with an error) what the pointer still holds,
// then allocates size zero-filled bytes into it. Null on failure (logged).
void *_dwlBrokerMemCallocRaw(void **block, size_t size);
// The same without the zero fill, for a block that its maker writes whole at once (a video
// frame's body: the frame's bytes).
void *_dwlBrokerMemAllocRaw(void **block, size_t size);
// Wipes a block of task memory (allocated through _dwlBrokerMemCalloc) and frees it.
void _dwlBrokerMemFree(void *block);
template <typename T> T *_dwlBrokerMemCalloc(T *&block, size_t size) {
	void *raw = block;
	void *result = _dwlBrokerMemCallocRaw(&raw, size);
	block = static_cast<T *>(result);
	return block;
}
template <typename T> T *_dwlBrokerMemAlloc(T *&block, size_t size) {
	void *raw = block;
	void *result = _dwlBrokerMemAllocRaw(&raw, size);
	block = static_cast<T *>(result);
	return block;
}
