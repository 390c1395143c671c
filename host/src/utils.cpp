// Thread creation of the host: threads start with the stack size the caller asks for, named
// after their start function, and are listed while they run (for "core show threads").
#include "pbxhost/internal.h"

#include "pbxhost/pbx_headers.h"

#include <cerrno>
#include <cstring>
#include <limits.h>
#include <list>
#include <mutex>
#include <string>

namespace pbxhost {

namespace {

// The stack a thread gets when its creator asks for none.
constexpr size_t kDefaultStack = AST_STACKSIZE;

#if defined(PBXHOST_ASAN) || defined(PBXHOST_TSAN)
// Sanitizer builds put much more on each frame; a gateway-sized stack would overflow there.
constexpr size_t kStackFactor = 4;
#else
constexpr size_t kStackFactor = 1;
#endif

struct ThreadStart {
	void *(*fn)(void *);
	void *data;
	std::string name;
	std::string where;
};

struct RunningThread {
	std::string text;          // "NAME started at FILE:LINE CALLER"
	const void *library_base;  // where its start function lies
};

std::mutex threads_mutex;
std::list<RunningThread> running_threads;

void *thread_trampoline(void *arg) {
	ThreadStart *s = static_cast<ThreadStart *>(arg);
	void *(*fn)(void *) = s->fn;
	void *data = s->data;
	std::string name = s->name.substr(0, 15);
	pthread_setname_np(pthread_self(), name.c_str());
	std::list<RunningThread>::iterator me;
	{
		std::lock_guard<std::mutex> lock(threads_mutex);
		me = running_threads.insert(running_threads.end(),
			RunningThread{s->name + " started at " + s->where, library_base_of(reinterpret_cast<const void *>(fn))});
	}
	delete s;
	// Leaves the list also when the thread is cancelled (the unwinding runs destructors).
	struct Leave {
		std::list<RunningThread>::iterator it;
		~Leave() {
			std::lock_guard<std::mutex> lock(threads_mutex);
			running_threads.erase(it);
		}
	} leave{me};
	return fn(data);
}

} // namespace

std::vector<std::string> threads_list() {
	std::lock_guard<std::mutex> lock(threads_mutex);
	std::vector<std::string> out;
	for (const RunningThread &t : running_threads)
		out.push_back(t.text);
	return out;
}

std::vector<std::string> threads_left_in(const void *library_base) {
	std::lock_guard<std::mutex> lock(threads_mutex);
	std::vector<std::string> out;
	for (const RunningThread &t : running_threads)
		if (t.library_base == library_base)
			out.push_back(t.text);
	return out;
}

} // namespace pbxhost

extern "C" int ast_pthread_create_stack(pthread_t *thread, pthread_attr_t *attr, void *(*start_routine)(void *),
	void *data, size_t stacksize, const char *file, const char *caller, int line, const char *start_fn) {
	if (!thread || !start_routine)
		return EINVAL;
	pthread_attr_t own;
	bool own_attr = false;
	if (!attr) {
		pthread_attr_init(&own);
		attr = &own;
		own_attr = true;
	}
	size_t stack = (stacksize ? stacksize : pbxhost::kDefaultStack) * pbxhost::kStackFactor;
	if (stack < static_cast<size_t>(PTHREAD_STACK_MIN))
		stack = static_cast<size_t>(PTHREAD_STACK_MIN);
	int res = pthread_attr_setstacksize(attr, stack);
	if (res)
		ast_log(LOG_WARNING, "Unable to set the stack size %zu of thread %s: %s\n", stack, start_fn ? start_fn : "?", strerror(res));
	auto *s = new pbxhost::ThreadStart{start_routine, data, start_fn ? start_fn : "thread",
		pbxhost::basename_of(file) + ":" + std::to_string(line) + " " + (caller ? caller : "?")};
	res = pthread_create(thread, attr, pbxhost::thread_trampoline, s);
	if (own_attr)
		pthread_attr_destroy(&own);
	if (res) {
		delete s;
		ast_log(LOG_WARNING, "Unable to start thread %s: %s\n", start_fn ? start_fn : "?", strerror(res));
	}
	return res;
}
