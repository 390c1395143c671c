/*
 * General helpers of the PBX: flag words and thread creation.
 *
 * This header has no C++ linkage block of its own: a C++ module reads it inside its
 * extern "C" block. It reads network.h, lock.h, time.h and strings.h, and after its
 * declarations takes localtime_r away (the PBX has its own time zone aware call).
 */
#ifndef ASTERISK_UTILS_H
#define ASTERISK_UTILS_H

#ifndef _ASTERISK_H
#error "include asterisk.h before any other PBX header"
#endif

#include <stddef.h>
#include <pthread.h>

#include "asterisk/network.h"
#include "asterisk/lock.h"
#include "asterisk/time.h"
#include "asterisk/strings.h"

/* A word of flags. */
struct ast_flags {
	unsigned int flags;
};

#define ast_test_flag(p, flag) ({ \
	typeof((p)->flags) __p = (p)->flags; \
	(__p & (flag)); \
})
#define ast_set_flag(p, flag) do { (p)->flags |= (flag); } while (0)
#define ast_clear_flag(p, flag) do { (p)->flags &= ~(flag); } while (0)

/* The stack a thread gets when its creator asks for none. */
#define AST_STACKSIZE (((sizeof(void *) * 8 * 8) - 16) * 1024)

/* Starts a joinable thread. attr may be null; a stacksize of 0 means AST_STACKSIZE. The host
 * records the starting place for its thread list. 0 done, else an errno value. */
int ast_pthread_create_stack(pthread_t *thread, pthread_attr_t *attr, void *(*start_routine)(void *),
	void *data, size_t stacksize, const char *file, const char *caller, int line, const char *start_fn);

#define ast_pthread_create(a, b, c, d) \
	ast_pthread_create_stack(a, b, c, d, 0, __FILE__, __FUNCTION__, __LINE__, #c)

#define localtime_r use_ast_localtime_instead_of_localtime_r

#endif
