// The prioritised task queue and the allocation routine for task memory.
#include "tasks/task.h"

#include "common/rate_limit.h"
#include "state/cloud_client.h"

#include <mbedtls/platform_util.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <malloc.h>

#include "common/pbx.h"

// Holds waiting tasks in a fixed array of slots and hands them out by class, then by slot. A
// producer allocates a zero-filled record and pushes it, which posts task_sem; a pop moves the
// chosen record out of its slot into gst_CloudClient.pst_CurTask, and clearing it wipes and frees
// it. A record thus has one holder at a time: its producer, a slot or the current-task pointer.
// queue_mutex covers slots, count and current task, so the lookups never meet a freed record.
st_TaskQueue gst_TaskQueue;
sem_t task_sem;
ast_mutex_t queue_mutex;

namespace {

dwl::RateLimit g_QueueFullWarning(60);


} // namespace

void _dwlBrokerMemFree(void *block) {
	if (!block)
		return;
	// The whole block as the allocator gave it: task memory is allocated without its size
	// being kept, and a body may be text or raw bytes.
	mbedtls_platform_zeroize(block, malloc_usable_size(block));
	std::free(block);
}

namespace {

// Frees a task record, wiping all of it but its image list: the token, the TANs, the header
// line and the address are wiped; the image list (names and times of stored pictures, 8 KB of
// the record's 9.5 KB, nothing secret) is not, so that a task's end does not pass over it
// (a video frame task ends up to 100 times a second).
void taskRecordFree(st_Task *task) {
	static_assert(offsetof(st_Task, st_ImageList) < offsetof(st_Task, s32_ImageListNum));
	auto *bytes = reinterpret_cast<unsigned char *>(task);
	constexpr size_t listStart = offsetof(st_Task, st_ImageList), listEnd = offsetof(st_Task, s32_ImageListNum);
	mbedtls_platform_zeroize(bytes, listStart);
	mbedtls_platform_zeroize(bytes + listEnd, malloc_usable_size(task) - listEnd);
	std::free(task);
}

// Frees (with an error) what the pointer still holds, then allocates size bytes into it,
// zero-filled or not. Null on failure (logged).
void *taskBlockAlloc(void **block, size_t size, bool zeroed) {
	if (*block) {
		ast_log(LOG_ERROR, "Point was not freed: now do it!\n");
		_dwlBrokerMemFree(*block);
		*block = nullptr;
	}
	*block = zeroed ? std::calloc(1, size) : std::malloc(size);
	if (!*block)
		ast_log(LOG_ERROR, "malloc fails: size %d\n", static_cast<int>(size));
	return *block;
}

} // namespace

void *_dwlBrokerMemCallocRaw(void **block, size_t size) { return taskBlockAlloc(block, size, true); }

void *_dwlBrokerMemAllocRaw(void **block, size_t size) { return taskBlockAlloc(block, size, false); }

// On 0 the task still belongs to the caller, who must clear it; on 1 it belongs to the queue.
int _dwlBrokerTaskPush(st_Task *task) {
	if (!task) {
		ast_log(LOG_ERROR, "Point of new task is NULL.\n");
		return 0;
	}
	ast_mutex_lock(&queue_mutex);
	int slot = 0;
	while (slot < kTaskQueueSlots && gst_TaskQueue.pst_Slot[slot])
		slot++;
	if (slot == kTaskQueueSlots) {
		ast_mutex_unlock(&queue_mutex);
		// The task is dropped by its producer; a full queue is reported, once a minute.
		uint32_t suppressed = 0;
		if (g_QueueFullWarning.allow(&suppressed))
			ast_log(LOG_WARNING, "task queue full (%d tasks): %s dropped (%u more since the last warning)\n",
				kTaskQueueSlots, _dwlBrokerTaskName(task->e_Task), suppressed);
		return 0;
	}
	gst_TaskQueue.pst_Slot[slot] = task;
	gst_TaskQueue.s32_TaskNum++;
	ast_debug(1, "push task[%d]: %s\n", slot, _dwlBrokerTaskName(task->e_Task));
	ast_mutex_unlock(&queue_mutex);
	// Posted once the task is in its slot, so a woken worker finds it. From the unlock on the
	// worker may pop and free the task, hence no use of it here.
	sem_post(&task_sem);
	return 1;
}

int32_t _dwlBrokerTaskNumGet() {
	ast_mutex_lock(&queue_mutex);
	int32_t num = gst_TaskQueue.s32_TaskNum;
	ast_mutex_unlock(&queue_mutex);
	return num;
}

// Looks at slots only: a task already popped is not found, so a login being carried out does not
// keep another from being queued.
bool _dwlBrokerTaskExists(uint32_t type) {
	bool found = false;
	ast_mutex_lock(&queue_mutex);
	for (st_Task *task : gst_TaskQueue.pst_Slot) {
		if (task && task->e_Task == type) {
			found = true;
			break;
		}
	}
	ast_mutex_unlock(&queue_mutex);
	return found;
}

// The body of the task being carried out is not counted, since popping emptied its slot.
uint64_t _dwlBrokerTaskBodyBytes(uint32_t type) {
	uint64_t bytes = 0;
	ast_mutex_lock(&queue_mutex);
	for (st_Task *task : gst_TaskQueue.pst_Slot)
		if (task && task->e_Task == type)
			bytes += task->u32_BodyLen;
	ast_mutex_unlock(&queue_mutex);
	return bytes;
}

bool _dwlBrokerTaskTokenPending(uint32_t type, const char *token) {
	if (!token)
		return false;
	auto matches = [&](const st_Task *task) {
		return task && task->e_Task == type && std::strncmp(task->sz_Token, token, sizeof task->sz_Token) == 0;
	};
	bool found = false;
	ast_mutex_lock(&queue_mutex);
	// The worker sets and clears the current task under the lock as well.
	found = matches(gst_CloudClient.pst_CurTask);
	for (st_Task *task : gst_TaskQueue.pst_Slot)
		found = found || matches(task);
	ast_mutex_unlock(&queue_mutex);
	return found;
}

void _cloudclientTaskPop() {
	ast_mutex_lock(&queue_mutex);
	if (gst_TaskQueue.s32_TaskNum < 1) {
		gst_TaskQueue.s32_TaskNum = 0;
		ast_mutex_unlock(&queue_mutex);
		return;
	}
	int chosen = -1;
	int chosenClass = kTaskLastPopClass + 1;
	for (int slot = 0; slot < kTaskQueueSlots; slot++) {
		st_Task *task = gst_TaskQueue.pst_Slot[slot];
		if (!task)
			continue;
		int cls = _dwlBrokerTaskPopClass(task->e_Task);
		if (cls < chosenClass) {
			chosen = slot;
			chosenClass = cls;
			if (cls == 0)
				break;
		}
	}
	if (chosen < 0) {
		ast_mutex_unlock(&queue_mutex);
		return;
	}
	st_Task *task = gst_TaskQueue.pst_Slot[chosen];
	gst_CloudClient.pst_CurTask = task;
	gst_TaskQueue.pst_Slot[chosen] = nullptr;
	gst_TaskQueue.s32_TaskNum--;
	ast_debug(1, "pop task[%d]: %s, left: %d\n", chosen, _dwlBrokerTaskName(task->e_Task),
		gst_TaskQueue.s32_TaskNum);
	ast_mutex_unlock(&queue_mutex);
}

void _cloudclientTaskClear(st_Task *task) {
	if (!task)
		return;
	ast_mutex_lock(&queue_mutex);
	if (task == gst_CloudClient.pst_CurTask)
		gst_CloudClient.pst_CurTask = nullptr;
	ast_mutex_unlock(&queue_mutex);
	// No other thread reaches the task now (it is neither queued nor the current one): it is
	// freed outside the lock, which the receiver's check for a waiting frame also takes.
	if (task->e_Task == E_TASK_VIDEO_FRAME_PUSH)
		std::free(task->psz_Body); // the camera's picture, sent in clear: nothing to wipe
	else
		_dwlBrokerMemFree(task->psz_Body);
	task->psz_Body = nullptr;
	taskRecordFree(task);
}

void _dwlBrokerTaskQueueCreate() {
	sem_init(&task_sem, 0, 1);
	ast_mutex_lock(&queue_mutex);
	gst_TaskQueue.s32_TaskNum = 0;
	// Slots are overwritten without freeing, so tasks of an earlier run must have gone through the
	// destroy function first.
	for (st_Task *&slot : gst_TaskQueue.pst_Slot)
		slot = nullptr;
	ast_mutex_unlock(&queue_mutex);
}

void _dwlBrokerTaskQueueDestroy() {
	st_Task *left[kTaskQueueSlots];
	ast_mutex_lock(&queue_mutex);
	for (int slot = 0; slot < kTaskQueueSlots; slot++) {
		left[slot] = gst_TaskQueue.pst_Slot[slot];
		gst_TaskQueue.pst_Slot[slot] = nullptr;
	}
	gst_TaskQueue.s32_TaskNum = 0;
	ast_mutex_unlock(&queue_mutex);
	// The slots were emptied under the lock beforehand, so no lookup can reach these records while
	// they are freed; empty entries are null, which the clear ignores.
	for (st_Task *task : left)
		_cloudclientTaskClear(task);
	// Nobody may wait on or post the semaphore any more, so producers must have stopped as well as
	// the worker.
	sem_destroy(&task_sem);
}
