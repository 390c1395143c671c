/*
 * Module registration of the PBX host.
 *
 * A loadable module declares one module information record with AST_MODULE_INFO at the end of
 * its source. The record registers itself with the host when the shared object is loaded (a
 * constructor) and unregisters when it is unloaded (a destructor); the host then calls the
 * load, reload and unload entry points of the record. Entry points run on a host thread.
 */
#ifndef ASTERISK_MODULE_H
#define ASTERISK_MODULE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Results of a module's load entry point. */
enum ast_module_load_result {
	AST_MODULE_LOAD_SUCCESS = 0, /* loaded */
	AST_MODULE_LOAD_DECLINE = 1, /* declined: the host unloads the module again */
	AST_MODULE_LOAD_SKIP = 2,
	AST_MODULE_LOAD_PRIORITY = 3,
	AST_MODULE_LOAD_FAILURE = -1,
};

enum ast_module_flags {
	AST_MODFLAG_DEFAULT = 0,
	AST_MODFLAG_GLOBAL_SYMBOLS = (1 << 0),
	AST_MODFLAG_LOAD_ORDER = (1 << 1),
};

struct ast_module;

/* The module information record. Field order is the order of the designated initialisers
 * that AST_MODULE_INFO and the module's own fields use. */
struct ast_module_info {
	const char *name;        /* module name without ".so" */
	unsigned int flags;      /* ast_module_flags */
	const char *description; /* one line shown by "module show" */
	const char *key;         /* licence key text */
	int (*load)(void);       /* 0 loaded, AST_MODULE_LOAD_DECLINE declined */
	int (*unload)(void);     /* 0 unloaded */
	int (*reload)(void);     /* 0 reloaded, 1 failed */
	struct ast_module *self; /* host's handle, set on registration */
};

/* Called by the constructor and destructor that AST_MODULE_INFO emits. */
void ast_module_register(const struct ast_module_info *info);
void ast_module_unregister(const struct ast_module_info *info);

#define ASTERISK_GPL_KEY "This module is free software under the GNU General Public License."

#ifndef AST_MODULE
#error "AST_MODULE must be defined to the module's name"
#endif

#define AST_MODULE_INFO(keystr, flags_to_set, desc, ...)                                      \
	static struct ast_module_info __mod_info = {                                          \
		.name = AST_MODULE,                                                            \
		.flags = flags_to_set,                                                         \
		.description = desc,                                                           \
		.key = keystr,                                                                 \
		__VA_ARGS__, .self = 0};                                                     \
	static void __attribute__((constructor)) __reg_module(void) { ast_module_register(&__mod_info); } \
	static void __attribute__((destructor)) __unreg_module(void) { ast_module_unregister(&__mod_info); } \
	static const __attribute__((unused)) struct ast_module_info *ast_module_info = &__mod_info

#ifdef __cplusplus
}
#endif

#endif
