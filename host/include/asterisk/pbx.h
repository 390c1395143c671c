/*
 * Dialplan applications. An application is called on the channel's own thread with its
 * whole argument text; its result 0 lets the dialplan go on.
 */
#ifndef ASTERISK_PBX_H
#define ASTERISK_PBX_H

#include "asterisk/channel.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ast_module;

typedef int (*ast_app_fn)(struct ast_channel *chan, const char *data);

/* Registers an application under its name. 0 done, -1 the name is taken. */
int ast_register_application2(const char *app, ast_app_fn execute, const char *synopsis,
	const char *description, struct ast_module *mod);
/* Unregisters it; waits for no running call. 0 done, -1 not registered. */
int ast_unregister_application(const char *app);

#ifdef __cplusplus
}
#endif

#endif
