/*
 * The PBX's command line interface.
 *
 * A module registers a table of entries; the table must be a writable static, as the core
 * writes into its entries. Each handler is called three ways: with CLI_INIT, at
 * registration, when it sets e->command (the words, "{a|b}" for alternatives) and e->usage
 * and returns NULL; with CLI_GENERATE, for word completion; and with CLI_HANDLER to run the
 * command, when it returns CLI_SUCCESS, CLI_SHOWUSAGE (the core prints the usage) or
 * CLI_FAILURE. argv holds the command's own words too. Handlers run on a console thread.
 */
#ifndef ASTERISK_CLI_H
#define ASTERISK_CLI_H

#ifndef _ASTERISK_H
#error "include asterisk.h before any other PBX header"
#endif

#if defined(__cplusplus) || defined(c_plusplus)
extern "C" {
#endif

#include "asterisk/linkedlists.h"

#define RESULT_SUCCESS 0
#define RESULT_SHOWUSAGE 1
#define RESULT_FAILURE 2

#define CLI_SUCCESS ((char *)RESULT_SUCCESS)
#define CLI_SHOWUSAGE ((char *)RESULT_SHOWUSAGE)
#define CLI_FAILURE ((char *)RESULT_FAILURE)

/* The most words a command may have. */
#define AST_MAX_CMD_LEN 16

enum ast_cli_command {
	CLI_INIT = -2,     /* name the command and its usage */
	CLI_GENERATE = -3, /* complete a word */
	CLI_HANDLER = -4,  /* run the command */
};

struct ast_cli_args {
	const int fd;             /* where ast_cli output goes */
	const int argc;           /* number of words, the command's own included */
	const char *const *argv;  /* the words */
	const char *line;         /* the whole line (completion) */
	const char *word;         /* the word being completed */
	const int pos;            /* its position */
	const int n;              /* the completion wanted */
};

struct ast_module;

struct ast_cli_entry {
	const char *const cmda[AST_MAX_CMD_LEN]; /* the words, filled in by the core */
	const char *const summary;               /* one line for "core show help" */
	const char *usage;                       /* set by the handler on CLI_INIT */
	int inuse;                               /* calls of the handler running */
	struct ast_module *module;               /* the module that registered it */
	char *_full_cmd;                         /* the core's copy of the command line */
	int cmdlen;                              /* its length */
	int args;                                /* the number of words of the command */
	char *command;                           /* set by the handler on CLI_INIT; the core's copy after */
	char *(*handler)(struct ast_cli_entry *e, int cmd, struct ast_cli_args *a);
	AST_LIST_ENTRY(ast_cli_entry) list;
};

#define AST_CLI_DEFINE(fn, txt) { { "" }, txt, NULL, 0, NULL, NULL, 0, 0, NULL, fn }

/* Prints to the console client behind fd. */
void ast_cli(int fd, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* Registers len entries of a table; 0 done, else the entries' results OR-ed (-1 for a
 * command already registered). */
int ast_cli_register_multiple(struct ast_cli_entry *e, int len);
/* Unregisters them again and resets the entries. An entry whose handler is running stays
 * registered (with a warning); the result is 0 all the same. */
int ast_cli_unregister_multiple(struct ast_cli_entry *e, int len);

#if defined(__cplusplus) || defined(c_plusplus)
}
#endif

#endif
