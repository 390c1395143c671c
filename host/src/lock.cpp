// Tracked mutexes: POSIX mutexes (recursive, as the PBX's are) whose calls name the caller's
// place, so that a misuse (a lock of a mutex that was never made or was destroyed, an unlock by
// a thread that does not hold it, a destroy while held) is logged with that place.
#include "pbxhost/internal.h"

#include <asterisk/lock.h>
#include <asterisk/logger.h>

#include <cerrno>
#include <cstring>

namespace {

void misuse(const char *filename, int lineno, const char *func, const char *what, const char *mutex_name, int err) {
	ast_log(__LOG_ERROR, filename, lineno, func, "%s of mutex '%s' failed: %s\n", what, mutex_name ? mutex_name : "?",
		strerror(err));
}

} // namespace

extern "C" int __ast_pthread_mutex_init(int, const char *filename, int lineno, const char *func,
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
	t->initialised = 1;
	return 0;
}

extern "C" int __ast_pthread_mutex_destroy(const char *filename, int lineno, const char *func,
	const char *mutex_name, ast_mutex_t *t) {
	if (!t || !t->initialised) {
		misuse(filename, lineno, func, "Destruction", mutex_name, EINVAL);
		return EINVAL;
	}
	// A mutex still held is refused (EBUSY) and stays usable.
	int res = pthread_mutex_destroy(&t->mutex);
	if (res) {
		misuse(filename, lineno, func, res == EBUSY ? "Destruction (still locked)" : "Destruction", mutex_name, res);
		return res;
	}
	t->initialised = 0;
	return 0;
}

extern "C" int __ast_pthread_mutex_lock(const char *filename, int lineno, const char *func,
	const char *mutex_name, ast_mutex_t *t) {
	if (!t || !t->initialised) {
		misuse(filename, lineno, func, "Lock", mutex_name, EINVAL);
		return EINVAL;
	}
	int res = pthread_mutex_lock(&t->mutex);
	if (res)
		misuse(filename, lineno, func, "Lock", mutex_name, res);
	return res;
}

extern "C" int __ast_pthread_mutex_trylock(const char *filename, int lineno, const char *func,
	const char *mutex_name, ast_mutex_t *t) {
	if (!t || !t->initialised) {
		misuse(filename, lineno, func, "Trylock", mutex_name, EINVAL);
		return EINVAL;
	}
	int res = pthread_mutex_trylock(&t->mutex);
	if (res && res != EBUSY)
		misuse(filename, lineno, func, "Trylock", mutex_name, res);
	return res;
}

extern "C" int __ast_pthread_mutex_unlock(const char *filename, int lineno, const char *func,
	const char *mutex_name, ast_mutex_t *t) {
	if (!t || !t->initialised) {
		misuse(filename, lineno, func, "Unlock", mutex_name, EINVAL);
		return EINVAL;
	}
	int res = pthread_mutex_unlock(&t->mutex);
	if (res)
		misuse(filename, lineno, func, "Unlock", mutex_name, res);
	return res;
}
