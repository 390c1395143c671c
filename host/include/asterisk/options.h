/*
 * The PBX's run-time options: the verbose and debug levels and the option flags.
 */
#ifndef ASTERISK_OPTIONS_H
#define ASTERISK_OPTIONS_H

#ifndef _ASTERISK_H
#error "include asterisk.h before any other PBX header"
#endif

#if defined(__cplusplus) || defined(c_plusplus)
extern "C" {
#endif

/* Set in ast_options while at least one module has a debug level of its own. */
#define AST_OPT_FLAG_DEBUG_MODULE (1 << 23)

/* The option flags; a struct ast_flags (utils.h), read with ast_test_flag. */
extern struct ast_flags ast_options;
/* The general verbose and debug levels ("core set verbose", "core set debug"). */
extern int option_verbose;
extern int option_debug;

#if defined(__cplusplus) || defined(c_plusplus)
}
#endif

#endif
