// Scheduler threads: variable mode and a destroy while a callback runs; the misuses the PBX
// does not survive are ERRORs.

#include <pbxhost/embed.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/pbx.h"

namespace {

// Waits (bounded) until pred holds.
template <typename Pred> bool eventually(Pred pred, int timeout_ms = 10000) {
	auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
	while (!pred()) {
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	return true;
}

struct Countdown {
	std::atomic<int> runs{0};
	int stop_after = 3;
	int delay_ms = 20;
};

int countdown_cb(const void *data) {
	auto *c = static_cast<Countdown *>(const_cast<void *>(data));
	int n = ++c->runs;
	return n >= c->stop_after ? 0 : c->delay_ms;
}

int flag_cb(const void *data) {
	static_cast<std::atomic<bool> *>(const_cast<void *>(data))->store(true);
	return 0;
}

TEST(SchedThread, VariableModeUsesTheResultAsNextDelayAndZeroEnds) {
	ast_sched_thread *st = ast_sched_thread_create();
	ASSERT_NE(st, nullptr);
	Countdown c;
	int id = ast_sched_thread_add_variable(st, 0, countdown_cb, &c, 1);
	EXPECT_GE(id, 0);
	ASSERT_TRUE(eventually([&] { return c.runs.load() == 3; }));
	// A marker due well after the entry's next run would have been: the entry ran 3 times only.
	std::atomic<bool> marker{false};
	ASSERT_GE(ast_sched_thread_add_variable(st, 10 * c.delay_ms, flag_cb, &marker, 1), 0);
	ASSERT_TRUE(eventually([&] { return marker.load(); }));
	EXPECT_EQ(c.runs.load(), 3);
	EXPECT_EQ(ast_sched_thread_destroy(st), nullptr);
}

int repeat_cb(const void *data) {
	auto *n = static_cast<std::atomic<int> *>(const_cast<void *>(data));
	return ++*n < 2 ? 1 : 0; // fixed mode: non-zero repeats after the first delay
}

TEST(SchedThread, FixedModeRepeatsWhileTheResultIsNonZero) {
	ast_sched_thread *st = ast_sched_thread_create();
	std::atomic<int> n{0};
	ASSERT_GE(ast_sched_thread_add(st, 5, repeat_cb, &n), 0);
	ASSERT_TRUE(eventually([&] { return n.load() == 2; }));
	std::atomic<bool> marker{false};
	ASSERT_GE(ast_sched_thread_add(st, 50, flag_cb, &marker), 0);
	ASSERT_TRUE(eventually([&] { return marker.load(); }));
	EXPECT_EQ(n.load(), 2);
	ast_sched_thread_destroy(st);
}

struct Slow {
	std::mutex m;
	std::condition_variable cv;
	bool started = false;
	bool destroy_called = false;
	std::atomic<bool> finished{false};
	std::atomic<int> runs{0};
};

int slow_cb(const void *data) {
	auto *s = static_cast<Slow *>(const_cast<void *>(data));
	++s->runs;
	std::unique_lock<std::mutex> lock(s->m);
	s->started = true;
	s->cv.notify_all();
	s->cv.wait(lock, [&] { return s->destroy_called; });
	lock.unlock();
	// Still busy a while after destroy was called: destroy must wait for this.
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	s->finished = true;
	return 10; // asks for another run, which must not come
}

TEST(SchedThread, DestroyWaitsForTheRunningCallbackAndDropsLaterEntries) {
	ast_sched_thread *st = ast_sched_thread_create();
	Slow s;
	std::atomic<bool> late{false};
	ASSERT_GE(ast_sched_thread_add_variable(st, 0, slow_cb, &s, 1), 0);
	// Due in an hour: destroy must not wait for it.
	ASSERT_GE(ast_sched_thread_add_variable(st, 3600 * 1000, flag_cb, &late, 1), 0);
	{
		std::unique_lock<std::mutex> lock(s.m);
		ASSERT_TRUE(s.cv.wait_for(lock, std::chrono::seconds(10), [&] { return s.started; }));
		s.destroy_called = true;
	}
	s.cv.notify_all();
	EXPECT_EQ(ast_sched_thread_destroy(st), nullptr);
	EXPECT_TRUE(s.finished.load());
	EXPECT_EQ(s.runs.load(), 1);
	EXPECT_FALSE(late.load());
}

TEST(SchedThread, DestroyWhileTheThreadSleepsUntilALaterEntry) {
	ast_sched_thread *st = ast_sched_thread_create();
	std::atomic<bool> ran{false};
	ASSERT_GE(ast_sched_thread_add_variable(st, 3600 * 1000, flag_cb, &ran, 1), 0);
	// Let the thread reach its wait for that entry, then take the entry away under it.
	std::atomic<bool> marker{false};
	ASSERT_GE(ast_sched_thread_add_variable(st, 0, flag_cb, &marker, 1), 0);
	ASSERT_TRUE(eventually([&] { return marker.load(); }));
	EXPECT_EQ(ast_sched_thread_destroy(st), nullptr);
	EXPECT_FALSE(ran.load());
}

TEST(SchedThread, NullAndBadArgumentsAreRefused) {
	EXPECT_EQ(ast_sched_thread_destroy(nullptr), nullptr);
	// The PBX's destroy crashes on NULL.
	EXPECT_TRUE(pbxhost::log_wait("ERROR", 0));
	EXPECT_TRUE(pbxhost::log_wait("ast_sched_thread_destroy called with NULL", 0));
	EXPECT_EQ(ast_sched_thread_add_variable(nullptr, 0, flag_cb, nullptr, 1), -1);
	ast_sched_thread *st = ast_sched_thread_create();
	EXPECT_EQ(ast_sched_thread_add_variable(st, 0, nullptr, nullptr, 1), -1);
	ast_sched_thread *stale = st;
	EXPECT_EQ(ast_sched_thread_destroy(st), nullptr);
	// A pointer kept past its destroy (or past the unload that stopped it) is refused, not
	// used or freed again.
	EXPECT_EQ(ast_sched_thread_add_variable(stale, 0, flag_cb, nullptr, 1), -1);
	EXPECT_EQ(ast_sched_thread_destroy(stale), nullptr);
}

ast_sched_thread *self_destroying = nullptr;
std::atomic<bool> self_destroyed{false};

int destroy_self_cb(const void *) {
	ast_sched_thread_destroy(self_destroying);
	self_destroyed = true;
	return 10;
}

// The PBX's destroy would join its own thread; here the context ends after the callback,
// with an ERROR.
TEST(SchedThread, ACallbackThatDestroysItsOwnContextIsAnError) {
	self_destroying = ast_sched_thread_create();
	ASSERT_GE(ast_sched_thread_add_variable(self_destroying, 0, destroy_self_cb, nullptr, 1), 0);
	EXPECT_TRUE(eventually([] { return self_destroyed.load(); }));
	EXPECT_TRUE(pbxhost::log_wait("destroyed from one of its own callbacks", 2000));
}

} // namespace
