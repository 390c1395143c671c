/* Thread creation of the host. */
#ifndef ASTERISK_UTILS_H
#define ASTERISK_UTILS_H

#include <pthread.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts a thread with the given stack size (0: the host's default) and attributes (null:
 * default). The host records the starting place for its thread list. 0 done, else errno. */
int ast_pthread_create_stack(pthread_t *thread, pthread_attr_t *attr, void *(*start_routine)(void *),
	void *data, size_t stacksize, const char *file, const char *caller, int line, const char *start_fn);

#define ast_pthread_create(a, b, c, d) \
	ast_pthread_create_stack(a, b, c, d, 0, __FILE__, __func__, __LINE__, #c)

#ifdef __cplusplus
}
#endif

#endif
