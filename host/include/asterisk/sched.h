/*
 * Scheduler threads: a context with its own thread that runs callbacks at given times.
 *
 * A callback runs on the context's thread, without the context's lock held. Its result 0
 * removes the entry; any other result runs it again: after that many milliseconds in
 * variable mode, after the first delay otherwise. A context is never destroyed from one of
 * its own callbacks.
 */
#ifndef ASTERISK_SCHED_H
#define ASTERISK_SCHED_H

#ifndef _ASTERISK_H
#error "include asterisk.h before any other PBX header"
#endif

#if defined(__cplusplus) || defined(c_plusplus)
extern "C" {
#endif

struct ast_sched_thread;

typedef int (*ast_sched_cb)(const void *data);

/* A new context with its thread running, or NULL. */
struct ast_sched_thread *ast_sched_thread_create(void);
/* Stops the thread (waiting for a callback that is running), drops the pending entries,
 * frees the context; returns NULL. st must not be NULL. */
struct ast_sched_thread *ast_sched_thread_destroy(struct ast_sched_thread *st);
/* Adds an entry that first runs after when milliseconds. With variable set the callback's
 * result is the next delay. Returns the entry's id (0 or more), or -1. */
int ast_sched_thread_add_variable(struct ast_sched_thread *st, int when, ast_sched_cb cb,
	const void *data, int variable);
/* The same without variable mode. */
int ast_sched_thread_add(struct ast_sched_thread *st, int when, ast_sched_cb cb, const void *data);

#if defined(__cplusplus) || defined(c_plusplus)
}
#endif

#endif
