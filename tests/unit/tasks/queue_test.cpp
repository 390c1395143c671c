// The task queue: slots, priority classes, count, names.
#include "task_queue_fixture.h"

#include "content/request_body.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <vector>

// The sanitizer allocators call a hook with every block about to be freed, while its
// content is still there to be looked at.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DWL_FREE_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang answers through __has_feature. The query sits in a nested #if because a compiler without
// that operator could not parse it as part of one condition.
#define DWL_FREE_HOOKS 1
#endif
#endif
#ifdef DWL_FREE_HOOKS
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
// The sanitizer runtime's interface, for compilers that do not install its header.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void *, size_t),
	void (*free_hook)(const volatile void *));
size_t __sanitizer_get_allocated_size(const volatile void *p);
}
#endif
#endif

namespace {

class QueueTest : public taskstest::TaskQueueTest {
protected:
	void SetUp() override {
		TaskQueueTest::SetUp();
		// The push and pop lines that some cases look for are debug messages, so the level is
		// raised for all of them.
		pbxhost::cli("core set debug 1");
	}
	void TearDown() override {
		// A task that was taken has left the queue, so it is released here before the base fixture
		// tears down.
		freeCurrent();
		TaskQueueTest::TearDown();
	}

	// Zeroed heap memory gives a task with no body and no token, in a form the module can free
	// itself. The cast lets a case use types outside the enumeration, such as 200.
	static st_Task *newTask(uint32_t type) {
		auto *task = static_cast<st_Task *>(std::calloc(1, sizeof(st_Task)));
		task->e_Task = static_cast<E_TASK>(type);
		return task;
	}
	// Takes the next task; its type, or -1 when nothing was taken.
	static int popType() {
		// A pop from an empty queue leaves the current pointer as it was. Without clearing it
		// first, the previous task would be read as a newly taken one and -1 would never come
		// back.
		freeCurrent();
		_cloudclientTaskPop();
		return gst_CloudClient.pst_CurTask ? static_cast<int>(gst_CloudClient.pst_CurTask->e_Task) : -1;
	}
	static void freeCurrent() {
		_cloudclientTaskClear(gst_CloudClient.pst_CurTask);
		// Reset at once, so that the next call or TearDown does not free the same task twice.
		gst_CloudClient.pst_CurTask = nullptr;
	}
	// Places tasks of the given types into the given slots directly.
	static void place(const std::vector<std::pair<int, uint32_t>> &slots) {
		for (auto [slot, type] : slots) {
			// Going round the push allows gaps and high slots that it would not produce. The count
			// has to be raised by hand to match, and the semaphore is not posted.
			gst_TaskQueue.pst_Slot[slot] = newTask(type);
			gst_TaskQueue.s32_TaskNum++;
		}
	}
	// Compares addresses, not types, so it finds one task among several of the same type.
	static int slotOf(const st_Task *task) {
		for (int i = 0; i < kTaskQueueSlots; i++)
			if (gst_TaskQueue.pst_Slot[i] == task)
				return i;
		return -1;
	}
};

TEST_F(QueueTest, TakesEightyTasksAndRefusesTheNextWithAWarning) {
	for (int i = 0; i < kTaskQueueSlots; i++)
		ASSERT_EQ(_dwlBrokerTaskPush(newTask(E_TASK_NONCE_GET)), 1) << i;
	pbxhost::log_clear();
	st_Task *extra = newTask(E_TASK_LOGIN);
	EXPECT_EQ(_dwlBrokerTaskPush(extra), 0);
	EXPECT_EQ(_dwlBrokerTaskNumGet(), kTaskQueueSlots);
	EXPECT_TRUE(logged("task queue full (80 tasks): E_TASK_LOGIN dropped"));
	EXPECT_FALSE(_dwlBrokerTaskExists(E_TASK_LOGIN));
	// A refused push leaves the task with its caller, who has to free it.
	_cloudclientTaskClear(extra);
}

// The queue's lock is recursive, as every PBX mutex is: a refused push that kept it would go
// unseen on its own thread. Another thread (a later producer, the worker) must get it.
TEST_F(QueueTest, ARefusedPushLeavesTheQueueToOtherThreads) {
	for (int i = 0; i < kTaskQueueSlots; i++)
		ASSERT_EQ(_dwlBrokerTaskPush(newTask(E_TASK_NONCE_GET)), 1) << i;
	st_Task *extra = newTask(E_TASK_LOGIN);
	EXPECT_EQ(_dwlBrokerTaskPush(extra), 0);
	_cloudclientTaskClear(extra);
	// Shared with the thread, so the promise stays alive for it even if the test has given up
	// waiting and returned.
	auto answer = std::make_shared<std::promise<int32_t>>();
	std::future<int32_t> count = answer->get_future();
	// Detached: should it block on a lock left held, the test fails instead of hanging.
	std::thread([answer] { answer->set_value(_dwlBrokerTaskNumGet()); }).detach();
	// This must stop the test on a timeout, since get() below would then block without end.
	ASSERT_EQ(count.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the queue's lock is still held";
	EXPECT_EQ(count.get(), kTaskQueueSlots);
}

TEST_F(QueueTest, NewTaskTakesTheLowestFreeSlot) {
	// Slot 1 is the gap between two taken slots. The new task goes there, not behind slot 2, and
	// the count rises from 2 to 3.
	place({{0, E_TASK_NONCE_GET}, {2, E_TASK_NONCE_GET}});
	st_Task *task = newTask(E_TASK_DOOR_OPEN);
	ASSERT_EQ(_dwlBrokerTaskPush(task), 1);
	EXPECT_EQ(slotOf(task), 1);
	EXPECT_EQ(_dwlBrokerTaskNumGet(), 3);
	EXPECT_TRUE(logged("push task[1]: E_TASK_DOOR_OPEN"));
}

TEST_F(QueueTest, NullTaskIsRefusedWithAMessage) {
	EXPECT_EQ(_dwlBrokerTaskPush(nullptr), 0);
	EXPECT_TRUE(logged("Point of new task is NULL."));
	EXPECT_EQ(_dwlBrokerTaskNumGet(), 0);
}

// One starting layout as pairs of slot and type, with the order in which the tasks must come out.
struct PopCase {
	const char *name;
	std::vector<std::pair<int, uint32_t>> slots;
	std::vector<int> order; // types in the order they are taken
};

TEST_F(QueueTest, PopTakesByClassThenSlot) {
	// The class counts before the slot. In the video frame case slot 9 is taken first, then slots
	// 0 and 1, which share a lower class and go by slot. In the last-place case even slot 79 goes
	// before slots 0 and 1.
	const PopCase cases[] = {
		{"door open passes the image list", {{0, E_TASK_IMAGE_LIST_PUSH}, {5, E_TASK_DOOR_OPEN}},
			{E_TASK_DOOR_OPEN, E_TASK_IMAGE_LIST_PUSH}},
		{"login passes the video frame", {{3, E_TASK_VIDEO_FRAME_PUSH}, {7, E_TASK_LOGIN}},
			{E_TASK_LOGIN, E_TASK_VIDEO_FRAME_PUSH}},
		{"video frames pass image traffic", {{0, E_TASK_IMAGE_DELETE}, {1, E_TASK_IMAGE_DATA_PUSH}, {9, E_TASK_VIDEO_FRAME_PUSH}},
			{E_TASK_VIDEO_FRAME_PUSH, E_TASK_IMAGE_DELETE, E_TASK_IMAGE_DATA_PUSH}},
		{"check and reset come last", {{0, E_TASK_SERVICE_RESET}, {1, E_TASK_CONNECT_CHECK}, {79, E_TASK_IMAGE_DATA_PUSH}},
			{E_TASK_IMAGE_DATA_PUSH, E_TASK_SERVICE_RESET, E_TASK_CONNECT_CHECK}},
		{"class 0 in any order of slots", {{4, E_TASK_DOOR_LIST_PUSH}, {6, E_TASK_PROV_DATA_GET}, {2, E_TASK_LIGHT_SWITCH}},
			{E_TASK_DOOR_LIST_PUSH, E_TASK_PROV_DATA_GET, E_TASK_LIGHT_SWITCH}},
		{"unknown type counts as class 4", {{0, 200}, {1, E_TASK_IMAGE_LIST_PUSH}},
			{E_TASK_IMAGE_LIST_PUSH, 200}},
	};
	for (const PopCase &c : cases) {
		SCOPED_TRACE(c.name);
		place(c.slots);
		for (int type : c.order)
			EXPECT_EQ(popType(), type);
		// Each case must end with an empty queue and a count of 0, as the next one fills the same
		// queue.
		EXPECT_EQ(popType(), -1);
		EXPECT_EQ(_dwlBrokerTaskNumGet(), 0);
	}
}

TEST_F(QueueTest, EqualClassTakesTheLowerSlotFirst) {
	place({{4, E_TASK_NONCE_GET}, {2, E_TASK_NONCE_GET}});
	// Noted before the pop, which takes the task out of its slot. Both tasks have the same type,
	// so only the address shows which one was taken.
	st_Task *inSlot2 = gst_TaskQueue.pst_Slot[2];
	_cloudclientTaskPop();
	EXPECT_EQ(gst_CloudClient.pst_CurTask, inSlot2);
	EXPECT_TRUE(logged("pop task[2]: E_TASK_NONCE_GET, left: 1"));
}

TEST_F(QueueTest, TaskBeingExecutedIsNotInTheQueue) {
	ASSERT_EQ(_dwlBrokerTaskPush(newTask(E_TASK_LOGIN)), 1);
	EXPECT_TRUE(_dwlBrokerTaskExists(E_TASK_LOGIN));
	// The pop moves the task to the current pointer, so a login that is already running does not
	// count as one that waits.
	EXPECT_EQ(popType(), E_TASK_LOGIN);
	EXPECT_FALSE(_dwlBrokerTaskExists(E_TASK_LOGIN));
}

TEST_F(QueueTest, PopOfAnEmptyQueueTakesNothingAndRepairsTheCount) {
	// A count that disagrees with the empty slots: the pop sets it from -3 back to 0 and leaves
	// the current task alone.
	gst_TaskQueue.s32_TaskNum = -3;
	st_Task *current = newTask(E_TASK_NONCE_GET);
	gst_CloudClient.pst_CurTask = current;
	_cloudclientTaskPop();
	EXPECT_EQ(gst_CloudClient.pst_CurTask, current);
	EXPECT_EQ(_dwlBrokerTaskNumGet(), 0);
}

TEST_F(QueueTest, EveryPushPostsTheSemaphore) {
	int value = -1;
	sem_getvalue(&task_sem, &value);
	// The semaphore stands at 1 before any push here, so two pushes bring it to 3. Both logins are
	// accepted, as the push itself does not look for duplicates.
	EXPECT_EQ(value, 1);
	_dwlBrokerTaskPush(newTask(E_TASK_LOGIN));
	_dwlBrokerTaskPush(newTask(E_TASK_LOGIN));
	sem_getvalue(&task_sem, &value);
	EXPECT_EQ(value, 3);
}

TEST_F(QueueTest, NamesAndPathsOfEveryType) {
	// Types 11 and 12 and the largest 32-bit value share the fallback: a name, a null path and a
	// printable REST name. EXPECT_STREQ tells null from an empty string, so the path must really
	// be null.
	const struct {
		uint32_t type;
		const char *name;
		const char *path;
		const char *rest;
	} cases[] = {
		{0, "E_TASK_LOGIN", "/login", "login"},
		{1, "E_TASK_PROV_DATA_GET", "/getProvisioningData", "getProvisioningData"},
		{2, "E_TASK_DOOR_OPEN", "/confirmOpenDoor", "confirmOpenDoor"},
		{3, "E_TASK_LIGHT_SWITCH", "/confirmSwitchLight", "confirmSwitchLight"},
		{4, "E_TASK_IMAGE_LIST_PUSH", "/pushImageList", "pushImageList"},
		{5, "E_TASK_IMAGE_DATA_PUSH", "/pushImageData", "pushImageData"},
		{6, "E_TASK_IMAGE_DELETE", "/confirmDeleteImage", "confirmDeleteImage"},
		{7, "E_TASK_NONCE_GET", "/getImageNonce", "getImageNonce"},
		{8, "E_TASK_VIDEO_FRAME_PUSH", "/pushImage", "pushImage"},
		{9, "E_TASK_IMAGE_POS_CONFIRM", "/confirmImagePosition", "confirmImagePosition"},
		{10, "E_TASK_DOOR_LIST_PUSH", "/pushDoorList", "pushDoorList"},
		{11, "E_TASK_NONE", nullptr, "Invalid rest function"},
		{12, "E_TASK_NONE", nullptr, "Invalid rest function"},
		{0xffffffffu, "E_TASK_NONE", nullptr, "Invalid rest function"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.type);
		EXPECT_STREQ(_dwlBrokerTaskName(c.type), c.name);
		EXPECT_STREQ(_dwlBrokerRestPath(c.type), c.path);
		EXPECT_STREQ(_dwlBrokerRestName(c.type), c.rest);
	}
}

TEST_F(QueueTest, AllocationFreesWhatThePointerStillHolds) {
	char *block = nullptr;
	// The pointer is passed by reference: the new block is stored in it as well as returned.
	// Starting from null there is nothing to free and no message.
	ASSERT_NE(_dwlBrokerMemCalloc(block, 16), nullptr);
	EXPECT_FALSE(logged("Point was not freed"));
	block[0] = 'x';
	char *again = _dwlBrokerMemCalloc(block, 32);
	ASSERT_NE(again, nullptr);
	EXPECT_EQ(block, again);
	// The 'x' written into the first block is gone, because the second one comes zeroed.
	EXPECT_EQ(block[0], '\0');
	EXPECT_TRUE(logged("Point was not freed: now do it!"));
	std::free(block);
}

#ifdef DWL_FREE_HOOKS
// Blocks freed while the hook is armed that still held the marker text. The hooks cannot be
// removed again, so they are installed once and armed only during the test.
constexpr char kMarker[] = "WIPE-ME-token-7Q2";
// Atomic because the hook runs on whichever thread frees memory, the host's threads included.
std::atomic<bool> g_Armed{false};
std::atomic<int> g_MarkedFrees{0};

void noteMalloc(const volatile void *, size_t) {}
void noteFree(const volatile void *block) {
	if (!g_Armed.load())
		return;
	auto *p = const_cast<const char *>(static_cast<const volatile char *>(block));
	// The hook gets only an address, so the allocator is asked how many bytes may be searched.
	size_t n = __sanitizer_get_allocated_size(p);
	// memmem searches raw bytes past any zero. The marker's own terminator is left out, so it is
	// also found in the middle of longer text.
	if (memmem(p, n, kMarker, sizeof kMarker - 1))
		g_MarkedFrees++;
}
#endif

// Token, TANs and bodies are wiped before their memory goes back to the allocator.
TEST_F(QueueTest, TaskMemoryIsWipedBeforeItIsFreed) {
#ifndef DWL_FREE_HOOKS
	GTEST_SKIP() << "needs the free hook of a sanitizer allocator (asan, tsan builds)";
#else
	configured("https://127.0.0.1:9/quv", "0123456789");
	st_Task *task = nullptr;
	ASSERT_NE(_dwlBrokerMemCalloc(task, sizeof(st_Task)), nullptr);
	task->e_Task = E_TASK_DOOR_OPEN;
	dwl::textCopy(task->sz_Token, kMarker);
	ASSERT_EQ(_cloudclientRequestBodyGet(task), 0);
	// Without the marker in the body, a count of 0 at the end would prove nothing about the body.
	ASSERT_NE(std::strstr(task->psz_Body, kMarker), nullptr) << "the body does not carry the token";
	// Placed 16 bytes in, so that a wipe covering only the start of the field would be noticed.
	std::memcpy(task->u8_Tan + 16, kMarker, sizeof kMarker - 1);

	// Static, so a repeated run in the same process does not install a second pair. A result of 0
	// means the installation failed.
	static const int installed = __sanitizer_install_malloc_and_free_hooks(noteMalloc, noteFree);
	ASSERT_NE(installed, 0);
	g_MarkedFrees = 0;
	// Armed around this one call only; frees made by the test framework or the setup do not reach
	// the count.
	g_Armed = true;
	_cloudclientTaskClear(task);
	g_Armed = false;
	EXPECT_EQ(g_MarkedFrees.load(), 0) << "a task block was freed with the token or TAN still in it";
#endif
}

} // namespace
