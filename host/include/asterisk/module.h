/*
 * Module registration of the PBX.
 *
 * A loadable module declares one module record with AST_MODULE_INFO at the end of its source.
 * The record registers itself with the PBX when the shared object is opened (a constructor)
 * and unregisters when it is closed (a destructor); the loader then calls the record's load,
 * reload and unload entry points, one at a time, under its own lock. The loader opens a
 * module twice, so its constructors run twice: they must do nothing else.
 *
 * A module that declines stays mapped: its unload entry point is never called, and a later
 * load calls its load entry point again on the same static state. Whatever a module
 * registered or started (console commands, applications, scheduler threads, threads), it
 * must remove itself at unload and before it declines: the loader removes nothing.
 */
#ifndef ASTERISK_MODULE_H
#define ASTERISK_MODULE_H

#ifndef _ASTERISK_H
#error "include asterisk.h before any other PBX header"
#endif

#include "asterisk/utils.h"

#if defined(__cplusplus) || defined(c_plusplus)
extern "C" {
#endif

/* Results of a module's load entry point. */
enum ast_module_load_result {
	AST_MODULE_LOAD_SUCCESS = 0,  /* loaded */
	AST_MODULE_LOAD_DECLINE = 1,  /* declined: the module stays mapped, not loaded */
	AST_MODULE_LOAD_SKIP = 2,     /* the loader's own */
	AST_MODULE_LOAD_PRIORITY = 3, /* the loader's own */
	AST_MODULE_LOAD_FAILURE = -1, /* failed: at start-up the PBX stops */
};

enum ast_module_flags {
	AST_MODFLAG_DEFAULT = 0,
	AST_MODFLAG_GLOBAL_SYMBOLS = (1 << 0),
	AST_MODFLAG_LOAD_ORDER = (1 << 1),
};

/* Load priorities; they count only with AST_MODFLAG_LOAD_ORDER. */
enum ast_module_load_priority {
	AST_MODPRI_REALTIME_DEPEND = 10,
	AST_MODPRI_DEFAULT = 128,
	AST_MODPRI_APP_DEPEND = 200,
};

struct ast_module;
struct ast_channel;

/* The module record. */
struct ast_module_info {
	struct ast_module *self;                       /* the loader's handle, set at registration */
	enum ast_module_load_result (*load)(void);     /* load entry point */
	int (*reload)(void);                           /* 0 reloaded; the loader ignores it */
	int (*unload)(void);                           /* 0 unloaded, else the module stays */
	int (*backup_globals)(void);                   /* the loader's own */
	void (*restore_globals)(void);                 /* the loader's own */
	const char *name;                              /* the module name without ".so" (AST_MODULE) */
	const char *description;                       /* one line for "module show" */
	const char *key;                               /* the licence key */
	unsigned int flags;                            /* ast_module_flags */
	const char buildopt_sum[33];                   /* AST_BUILDOPT_SUM of the module's build */
	unsigned char load_pri;                        /* with AST_MODFLAG_LOAD_ORDER */
	const char *nonoptreq;                         /* modules it wants loaded first */
};

/* Called by the constructor and destructor that AST_MODULE_INFO emits. */
void ast_module_register(const struct ast_module_info *info);
void ast_module_unregister(const struct ast_module_info *info);

/* Registers a dialplan application. exec gets the argument text, "" when there is none.
 * With mod set to the module's handle, unloading the module is refused while a call of it
 * runs. 0 done, -1 the name is taken. */
int ast_register_application2(const char *app, int (*execute)(struct ast_channel *, const char *),
	const char *synopsis, const char *description, void *mod);
/* Unregisters it; does not wait for calls that run. 0 done, -1 not registered. */
int ast_unregister_application(const char *app);

#define ast_register_application(app, execute, synopsis, description) \
	ast_register_application2(app, execute, synopsis, description, ast_module_info->self)

/* The licence key the loader accepts. */
#define ASTERISK_GPL_KEY \
	"This module is free software under the GNU General Public License, built for this PBX."

/* The module record, for C++: the key, the flags, the description, the load, unload and
 * reload entry points and the load priority, in that order. It also declares
 * ast_module_info, the record's address, for the code after it. */
#define AST_MODULE_INFO(keystr, flags_to_set, desc, load_func, unload_func, reload_func, load_pri) \
	static struct ast_module_info __mod_info = {                                                \
		NULL, load_func, reload_func, unload_func, NULL, NULL,                               \
		AST_MODULE, desc, keystr, flags_to_set, AST_BUILDOPT_SUM, load_pri };               \
	static void __attribute__((constructor)) __reg_module(void)                                 \
	{                                                                                           \
		ast_module_register(&__mod_info);                                                   \
	}                                                                                           \
	static void __attribute__((destructor)) __unreg_module(void)                                \
	{                                                                                           \
		ast_module_unregister(&__mod_info);                                                 \
	}                                                                                           \
	static const struct ast_module_info *ast_module_info = &__mod_info

#if defined(__cplusplus) || defined(c_plusplus)
}
#endif

#endif
