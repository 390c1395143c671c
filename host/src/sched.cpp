// Scheduler threads: each context has one thread that runs its entries at their times, one
// at a time, without holding the context's lock while a callback runs. The thread sleeps until
// the earliest entry is due or the context changes; it never polls.
//
// A wake-up costs what the kernel's sleep costs and no more: the thread sleeps on a semaphore
// with the due time as its time-out (one system call per run, like a plain timed sleep), and
// is posted only when an entry comes before the one it waits for, or at destroy. An entry is
// moved to its next time as it is (no allocation per run).
//
// Destroying a context stops its thread: a callback that is running finishes first (destroy
// waits for it and for nothing else), entries that are not due yet are dropped.
//
// The host keeps a list of the live contexts with the library each was created from, so that
// a module's unload or decline can name the contexts its library created but never destroyed
// (their thread calls into the closed library). A destroy of a context that is not live
// (already destroyed, or taken away by the host) is refused with a message instead of freeing
// it twice; a destroy of NULL, or from one of the context's own callbacks, which the PBX does
// not survive, is logged as an ERROR.
#include "pbxhost/internal.h"

#include "pbxhost/pbx_headers.h"

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <pthread.h>
#include <semaphore.h>
#include <set>
#include <thread>
#include <time.h>
#include <vector>

using Clock = std::chrono::steady_clock; // CLOCK_MONOTONIC, the clock of the semaphore's time-out

struct ast_sched_thread {
	struct Entry {
		int id;
		ast_sched_cb cb;
		const void *data;
		bool variable;
		int interval; // first delay, the period of an entry that is not variable
	};

	ast_sched_thread() { sem_init(&wake, 0, 0); }
	~ast_sched_thread() { sem_destroy(&wake); }

	std::mutex mutex;
	// Posted when the thread must look at its entries again before the time it sleeps to.
	sem_t wake;
	std::multimap<Clock::time_point, Entry> due;
	int next_id = 1;
	bool stopping = false;
	bool self_destroy = false; // destroyed by one of its own callbacks: the thread frees it
	const void *creator = nullptr; // library base of the code that created the context
	std::thread thread;

	// Sleeps until the post or until when (no time: until the post). Called without the lock.
	void sleep_until(const Clock::time_point *when) {
		if (!when) {
			while (sem_wait(&wake) != 0 && errno == EINTR) {
			}
			return;
		}
		auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when->time_since_epoch()).count();
		timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
		while (sem_clockwait(&wake, CLOCK_MONOTONIC, &ts) != 0 && errno == EINTR) {
		}
	}

	void run() {
		pthread_setname_np(pthread_self(), "sched");
		std::unique_lock<std::mutex> lock(mutex);
		while (!stopping) {
			if (due.empty()) {
				lock.unlock();
				sleep_until(nullptr);
				lock.lock();
				continue;
			}
			// A copy: the entry may be gone (destroy, a new earlier one) when the sleep ends.
			const Clock::time_point when = due.begin()->first;
			if (Clock::now() < when) {
				lock.unlock();
				sleep_until(&when);
				lock.lock();
				continue;
			}
			auto node = due.extract(due.begin());
			const Entry e = node.mapped();
			lock.unlock();
			int result = e.cb(e.data);
			lock.lock();
			if (stopping)
				break;
			int next = e.variable ? result : (result ? e.interval : 0);
			if (next > 0) {
				node.key() = Clock::now() + std::chrono::milliseconds(next);
				due.insert(std::move(node));
			}
		}
		if (self_destroy) {
			lock.unlock();
			delete this;
		}
	}
};

namespace {

std::mutex live_mutex;
std::set<ast_sched_thread *> live;

// Takes st off the live list; false when it is not on it.
bool take_live(ast_sched_thread *st) {
	std::lock_guard<std::mutex> lock(live_mutex);
	return live.erase(st) > 0;
}

// Stops the thread of a context that is off the live list and frees it.
void stop_context(ast_sched_thread *st) {
	bool own_thread = std::this_thread::get_id() == st->thread.get_id();
	{
		std::lock_guard<std::mutex> lock(st->mutex);
		st->stopping = true;
		st->due.clear();
		st->self_destroy = own_thread;
		sem_post(&st->wake);
	}
	if (own_thread) {
		// Called from one of its own callbacks: the PBX's destroy would join its own thread.
		// Here the thread ends when that callback returns.
		ast_log(LOG_ERROR, "Scheduler context %p destroyed from one of its own callbacks (the PBX would hang or crash here)\n",
			static_cast<void *>(st));
		st->thread.detach();
		return;
	}
	st->thread.join();
	delete st;
}

} // namespace

namespace pbxhost {

size_t sched_left_in(const void *library_base, bool remove) {
	std::vector<ast_sched_thread *> left;
	{
		std::lock_guard<std::mutex> lock(live_mutex);
		for (auto it = live.begin(); it != live.end();) {
			if ((*it)->creator == library_base) {
				left.push_back(*it);
				if (remove) {
					it = live.erase(it);
					continue;
				}
			}
			++it;
		}
	}
	// Each waits for a callback that runs now: its code goes away with the library.
	if (remove)
		for (ast_sched_thread *st : left)
			stop_context(st);
	return left.size();
}

} // namespace pbxhost

extern "C" struct ast_sched_thread *ast_sched_thread_create(void) {
	const void *creator = pbxhost::library_base_of(__builtin_return_address(0));
	auto *st = new ast_sched_thread;
	st->creator = creator;
	try {
		st->thread = std::thread([st] { st->run(); });
	} catch (const std::exception &e) {
		ast_log(LOG_ERROR, "Unable to start a scheduler thread: %s\n", e.what());
		delete st;
		return nullptr;
	}
	std::lock_guard<std::mutex> lock(live_mutex);
	live.insert(st);
	return st;
}

extern "C" struct ast_sched_thread *ast_sched_thread_destroy(struct ast_sched_thread *st) {
	if (!st) {
		// The PBX's own destroy dereferences it: a crash there.
		ast_log(LOG_ERROR, "ast_sched_thread_destroy called with NULL (the PBX would crash here)\n");
		return nullptr;
	}
	if (!take_live(st)) {
		ast_log(LOG_ERROR, "Scheduler context %p is not running (destroyed already); ignored\n", static_cast<void *>(st));
		return nullptr;
	}
	stop_context(st);
	return nullptr;
}

extern "C" int ast_sched_thread_add_variable(struct ast_sched_thread *st, int when, ast_sched_cb cb,
	const void *data, int variable) {
	if (!st || !cb)
		return -1;
	// The context is used here under the live list's lock, so that a destroy cannot free it
	// meanwhile; one that is not live is refused.
	std::lock_guard<std::mutex> live_lock(live_mutex);
	if (!live.count(st)) {
		ast_log(LOG_ERROR, "Scheduler context %p is not running; entry not added\n", static_cast<void *>(st));
		return -1;
	}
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
		auto added = st->due.emplace(Clock::now() + std::chrono::milliseconds(when),
			ast_sched_thread::Entry{id, cb, data, variable != 0, when});
		// Under the lock: once it is released, a destroy may free the context. The thread
		// sleeps to the first entry: only a new first one must wake it.
		if (added == st->due.begin())
			sem_post(&st->wake);
	}
	return id;
}

extern "C" int ast_sched_thread_add(struct ast_sched_thread *st, int when, ast_sched_cb cb, const void *data) {
	return ast_sched_thread_add_variable(st, when, cb, data, 0);
}
