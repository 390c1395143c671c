// Scheduler threads: each context has one thread that runs its entries at their times, one
// at a time, without holding the context's lock while a callback runs. The thread sleeps on a
// condition variable until the earliest entry is due or the context changes; it never polls.
//
// Destroying a context stops its thread: a callback that is running finishes first (destroy
// waits for it and for nothing else), entries that are not due yet are dropped.
#include "pbxhost/internal.h"

#include <asterisk/logger.h>
#include <asterisk/sched.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <pthread.h>
#include <thread>

using Clock = std::chrono::steady_clock;

struct ast_sched_thread {
	struct Entry {
		int id;
		ast_sched_cb cb;
		const void *data;
		bool variable;
		int interval; // first delay, the period of an entry that is not variable
	};

	std::mutex mutex;
	std::condition_variable changed;
	std::multimap<Clock::time_point, Entry> due;
	int next_id = 1;
	bool stopping = false;
	bool self_destroy = false; // destroyed by one of its own callbacks: the thread frees it
	std::thread thread;

	void run() {
		pthread_setname_np(pthread_self(), "sched");
		std::unique_lock<std::mutex> lock(mutex);
		while (!stopping) {
			if (due.empty()) {
				changed.wait(lock);
				continue;
			}
			auto first = due.begin();
			// A copy: the entry may be gone (destroy, a new earlier one) when the wait ends.
			const Clock::time_point when = first->first;
			if (Clock::now() < when) {
				changed.wait_until(lock, when);
				continue;
			}
			Entry e = first->second;
			due.erase(first);
			lock.unlock();
			int result = e.cb(e.data);
			lock.lock();
			if (stopping)
				break;
			int next = e.variable ? result : (result ? e.interval : 0);
			if (next > 0)
				due.emplace(Clock::now() + std::chrono::milliseconds(next), e);
		}
		if (self_destroy) {
			lock.unlock();
			delete this;
		}
	}
};

extern "C" struct ast_sched_thread *ast_sched_thread_create(void) {
	auto *st = new ast_sched_thread;
	try {
		st->thread = std::thread([st] { st->run(); });
	} catch (const std::exception &e) {
		ast_log(LOG_ERROR, "Unable to start a scheduler thread: %s\n", e.what());
		delete st;
		return nullptr;
	}
	return st;
}

extern "C" struct ast_sched_thread *ast_sched_thread_destroy(struct ast_sched_thread *st) {
	if (!st)
		return nullptr;
	bool own_thread = std::this_thread::get_id() == st->thread.get_id();
	{
		std::lock_guard<std::mutex> lock(st->mutex);
		st->stopping = true;
		st->due.clear();
		st->self_destroy = own_thread;
		st->changed.notify_all();
	}
	if (own_thread) {
		// Called from one of its own callbacks: the thread ends when that callback returns.
		st->thread.detach();
		return nullptr;
	}
	st->thread.join();
	delete st;
	return nullptr;
}

extern "C" int ast_sched_thread_add_variable(struct ast_sched_thread *st, int when, ast_sched_cb cb,
	const void *data, int variable) {
	if (!st || !cb)
		return -1;
	if (when < 0)
		when = 0;
	int id;
	{
		std::lock_guard<std::mutex> lock(st->mutex);
		if (st->stopping)
			return -1;
		id = st->next_id++;
		if (st->next_id < 0)
			st->next_id = 1;
		st->due.emplace(Clock::now() + std::chrono::milliseconds(when),
			ast_sched_thread::Entry{id, cb, data, variable != 0, when});
		// Under the lock: once it is released, a destroy may free the context.
		st->changed.notify_all();
	}
	return id;
}

extern "C" int ast_sched_thread_add(struct ast_sched_thread *st, int when, ast_sched_cb cb, const void *data) {
	return ast_sched_thread_add_variable(st, when, cb, data, 0);
}
