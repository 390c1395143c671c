/*
 * Helpers for dialplan applications: the splitting of an argument text, and the bracket
 * around a child process.
 *
 * The splitter cuts the text in place at the delimiter into at most len arguments; the array
 * is cleared first. Parentheses, brackets and double quotes keep a delimiter from cutting;
 * parentheses and brackets are counted inside quotes too. With remove_chars the quotes are
 * taken out and a backslash keeps the next character as it is. The last argument takes the
 * rest of the text; a delimiter at the end adds one empty argument. It returns the number of
 * arguments.
 */
#ifndef ASTERISK_APP_H
#define ASTERISK_APP_H

#ifndef _ASTERISK_H
#error "include asterisk.h before any other PBX header"
#endif

#include <stddef.h>

#include "asterisk/strings.h"

#if defined(__cplusplus) || defined(c_plusplus)
extern "C" {
#endif

unsigned int __ast_app_separate_args(char *buf, char delim, int remove_chars, char **array, int arraylen);

/* Child processes. The host reaps every child that ends; code that starts a child and waits
 * for it calls ast_replace_sigchld() before the start and ast_unreplace_sigchld() after the
 * wait, so that the child's status stays for its own wait. Counted: brackets may nest and run
 * on several threads at once. */
void ast_replace_sigchld(void);
void ast_unreplace_sigchld(void);

#define ast_app_separate_args(a, b, c, d) __ast_app_separate_args(a, b, 1, c, d)

/* One named argument of AST_DECLARE_APP_ARGS. */
#define AST_APP_ARG(name) char *name

/* Declares args, a struct with argc, the slots argv[] and the named arguments over them. */
#define AST_DECLARE_APP_ARGS(name, arglist) AST_DEFINE_APP_ARGS_TYPE(, arglist) name = { 0, }

#define AST_DEFINE_APP_ARGS_TYPE(type, arglist) \
	struct type {                           \
		unsigned int argc;              \
		char *argv[0];                  \
		arglist                         \
	}

/* The number of named arguments of args. */
#define AST_APP_ARGS_SLOTS(args) \
	((sizeof(args) - offsetof(typeof(args), argv)) / sizeof(args.argv[0]))

/* Splits parse at commas into args. */
#define AST_STANDARD_APP_ARGS(args, parse) \
	args.argc = __ast_app_separate_args(parse, ',', 1, args.argv, AST_APP_ARGS_SLOTS(args))

/* Splits parse at sep into args. */
#define AST_NONSTANDARD_APP_ARGS(args, parse, sep) \
	args.argc = __ast_app_separate_args(parse, sep, 1, args.argv, AST_APP_ARGS_SLOTS(args))

#if defined(__cplusplus) || defined(c_plusplus)
}
#endif

#endif
