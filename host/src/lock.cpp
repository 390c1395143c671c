// Tracked mutexes: POSIX mutexes (recursive, as the PBX's are) whose calls name the caller's
// place, so that a misuse (a lock of a mutex that was never made or was destroyed, an unlock by
// a thread that does not hold it, a destroy while held) is logged with that place.
#include "pbxhost/internal.h"

#include "pbxhost/pbx_headers.h"

#include <cerrno>
#include <cstring>

namespace {

void misuse(const char *filename, int lineno, const char *func, const char *what, const char *mutex_name, int err) {
	ast_log(__LOG_ERROR, filename, lineno, func, "%s of mutex '%s' failed: %s\n", what, mutex_name ? mutex_name : "?",
		strerror(err));
}

} // namespace

extern "C" int __ast_pthread_mutex_init(int tracking, const char *filename, int lineno, const char *func,
	const char *mutex_name, ast_mutex_t *t) {
	if (!t)
		return EINVAL;
	pthread_mutexattr_t attr;
	pthread_mutexattr_init(&attr);
	pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
	int res = pthread_mutex_init(&t->mutex, &attr);
	pthread_mutexattr_destroy(&attr);
	if (res) {
		misuse(filename, lineno, func, "Initialisation", mutex_name, res);
		return res;
	}
	t->tracking = tracking;
	t->made = 1;
	return 0;
}

namespace {

// A call on a made mutex: one never made (or destroyed) is refused with EINVAL. A failure is
// logged, EBUSY as busy_what (null: not at all, a trylock's answer for a held mutex).
int on_made(const char *filename, int lineno, const char *func, const char *what, const char *busy_what,
	const char *mutex_name, ast_mutex_t *t, int (*call)(pthread_mutex_t *)) {
	if (!t || !t->made) {
		misuse(filename, lineno, func, what, mutex_name, EINVAL);
		return EINVAL;
	}
	int res = call(&t->mutex);
	if (res == EBUSY && busy_what)
		misuse(filename, lineno, func, busy_what, mutex_name, res);
	else if (res && res != EBUSY)
		misuse(filename, lineno, func, what, mutex_name, res);
	return res;
}

} // namespace

extern "C" int __ast_pthread_mutex_destroy(const char *filename, int lineno, const char *func,
	const char *mutex_name, ast_mutex_t *t) {
	// A mutex still held is refused (EBUSY) and stays usable.
	int res = on_made(filename, lineno, func, "Destruction", "Destruction (still locked)", mutex_name, t, pthread_mutex_destroy);
	if (res == 0)
		t->made = 0;
	return res;
}

extern "C" int __ast_pthread_mutex_lock(const char *filename, int lineno, const char *func,
	const char *mutex_name, ast_mutex_t *t) {
	return on_made(filename, lineno, func, "Lock", "Lock", mutex_name, t, pthread_mutex_lock);
}

extern "C" int __ast_pthread_mutex_trylock(const char *filename, int lineno, const char *func,
	const char *mutex_name, ast_mutex_t *t) {
	return on_made(filename, lineno, func, "Trylock", nullptr, mutex_name, t, pthread_mutex_trylock);
}

extern "C" int __ast_pthread_mutex_unlock(const char *filename, int lineno, const char *func,
	const char *mutex_name, ast_mutex_t *t) {
	return on_made(filename, lineno, func, "Unlock", "Unlock", mutex_name, t, pthread_mutex_unlock);
}
