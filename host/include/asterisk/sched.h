/*
 * Scheduler threads: a context with its own thread that runs callbacks at given times.
 *
 * In variable mode a callback's result is the delay in milliseconds until its next run;
 * 0 removes the entry. Callbacks of one context run one at a time on its thread.
 */
#ifndef ASTERISK_SCHED_H
#define ASTERISK_SCHED_H

#ifdef __cplusplus
extern "C" {
#endif

struct ast_sched_thread;

typedef int (*ast_sched_cb)(const void *data);

/* A new context with its thread running, or null. */
struct ast_sched_thread *ast_sched_thread_create(void);
/* Stops the thread (waiting for a callback that is running), frees the context, returns null. */
struct ast_sched_thread *ast_sched_thread_destroy(struct ast_sched_thread *st);
/* Adds an entry that first runs after when milliseconds. With variable set the callback's
 * result is the next delay. Returns the entry's id (0 or more), or -1. */
int ast_sched_thread_add_variable(struct ast_sched_thread *st, int when, ast_sched_cb cb,
	const void *data, int variable);
/* The same without variable mode: a non-zero result repeats after the first delay. */
int ast_sched_thread_add(struct ast_sched_thread *st, int when, ast_sched_cb cb, const void *data);

#ifdef __cplusplus
}
#endif

#endif
