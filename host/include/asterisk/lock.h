/*
 * The PBX's mutexes: recursive POSIX mutexes whose calls carry the place of the caller. The
 * layout of ast_mutex_t belongs to the PBX (it differs between builds); a module only
 * declares them and passes their address.
 *
 * This header has no C++ linkage block of its own: a C++ module reads it inside its
 * extern "C" block. After its declarations it takes the plain pthread mutex and condition
 * names away (and gethostbyname), so the C++ thread headers (<mutex>, <thread>, <atomic>,
 * ...) must be read before it.
 */
#ifndef ASTERISK_LOCK_H
#define ASTERISK_LOCK_H

#ifndef _ASTERISK_H
#error "include asterisk.h before any other PBX header"
#endif

#include <pthread.h>
#include <time.h>
#include <sys/param.h>
#include <netdb.h>

#include "asterisk/logger.h"

typedef struct ast_mutex_info {
	pthread_mutex_t mutex;
	int tracking; /* the init call asked for tracking */
	int made;     /* initialised and not destroyed */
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

#define ast_mutex_init(pmutex) __ast_pthread_mutex_init(1, __FILE__, __LINE__, __PRETTY_FUNCTION__, #pmutex, pmutex)
#define ast_mutex_init_notracking(pmutex) __ast_pthread_mutex_init(0, __FILE__, __LINE__, __PRETTY_FUNCTION__, #pmutex, pmutex)
#define ast_mutex_destroy(a) __ast_pthread_mutex_destroy(__FILE__, __LINE__, __PRETTY_FUNCTION__, #a, a)
#define ast_mutex_lock(a) __ast_pthread_mutex_lock(__FILE__, __LINE__, __PRETTY_FUNCTION__, #a, a)
#define ast_mutex_trylock(a) __ast_pthread_mutex_trylock(__FILE__, __LINE__, __PRETTY_FUNCTION__, #a, a)
#define ast_mutex_unlock(a) __ast_pthread_mutex_unlock(__FILE__, __LINE__, __PRETTY_FUNCTION__, #a, a)

/* From here on the plain POSIX names are the PBX's no longer. */
#define pthread_mutex_t use_ast_mutex_t_instead_of_pthread_mutex_t
#define pthread_cond_t use_ast_cond_t_instead_of_pthread_cond_t
#define pthread_mutex_init use_ast_mutex_init_instead_of_pthread_mutex_init
#define pthread_mutex_destroy use_ast_mutex_destroy_instead_of_pthread_mutex_destroy
#define pthread_mutex_lock use_ast_mutex_lock_instead_of_pthread_mutex_lock
#define pthread_mutex_trylock use_ast_mutex_trylock_instead_of_pthread_mutex_trylock
#define pthread_mutex_timedlock use_ast_mutex_lock_instead_of_pthread_mutex_timedlock
#define pthread_mutex_unlock use_ast_mutex_unlock_instead_of_pthread_mutex_unlock
#define pthread_cond_init use_ast_cond_init_instead_of_pthread_cond_init
#define pthread_cond_destroy use_ast_cond_destroy_instead_of_pthread_cond_destroy
#define pthread_cond_signal use_ast_cond_signal_instead_of_pthread_cond_signal
#define pthread_cond_broadcast use_ast_cond_broadcast_instead_of_pthread_cond_broadcast
#define pthread_cond_wait use_ast_cond_wait_instead_of_pthread_cond_wait
#define pthread_cond_timedwait use_ast_cond_timedwait_instead_of_pthread_cond_timedwait
#define gethostbyname use_ast_gethostbyname_instead_of_gethostbyname

#endif
