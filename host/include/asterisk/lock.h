/*
 * Tracked mutexes: plain POSIX mutexes whose calls carry the place of the caller, so the
 * host can report misuse (a lock of a destroyed mutex, an unlock by a thread that does not
 * hold it) with that place.
 */
#ifndef ASTERISK_LOCK_H
#define ASTERISK_LOCK_H

#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ast_mutex_info {
	pthread_mutex_t mutex;
	int initialised;
} ast_mutex_t;

int __ast_pthread_mutex_init(int tracking, const char *filename, int lineno, const char *func,
	const char *mutex_name, ast_mutex_t *t);
int __ast_pthread_mutex_destroy(const char *filename, int lineno, const char *func,
	const char *mutex_name, ast_mutex_t *t);
int __ast_pthread_mutex_lock(const char *filename, int lineno, const char *func,
	const char *mutex_name, ast_mutex_t *t);
int __ast_pthread_mutex_trylock(const char *filename, int lineno, const char *func,
	const char *mutex_name, ast_mutex_t *t);
int __ast_pthread_mutex_unlock(const char *filename, int lineno, const char *func,
	const char *mutex_name, ast_mutex_t *t);

#define ast_mutex_init(pmutex) __ast_pthread_mutex_init(1, __FILE__, __LINE__, __func__, #pmutex, pmutex)
#define ast_mutex_destroy(a) __ast_pthread_mutex_destroy(__FILE__, __LINE__, __func__, #a, a)
#define ast_mutex_lock(a) __ast_pthread_mutex_lock(__FILE__, __LINE__, __func__, #a, a)
#define ast_mutex_trylock(a) __ast_pthread_mutex_trylock(__FILE__, __LINE__, __func__, #a, a)
#define ast_mutex_unlock(a) __ast_pthread_mutex_unlock(__FILE__, __LINE__, __func__, #a, a)

#ifdef __cplusplus
}
#endif

#endif
