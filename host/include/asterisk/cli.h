/*
 * The host's command line interface.
 *
 * A module registers a table of entries. Each handler is called three ways: with CLI_INIT,
 * when it must set e->command (the words, "{a|b}" for alternatives) and e->usage and return
 * null; with CLI_GENERATE, for word completion; and with the command code (any other value)
 * to run the command, when it returns CLI_SUCCESS, CLI_SHOWUSAGE (the host prints the usage)
 * or CLI_FAILURE. Command words are matched without regard to case; words beyond the entry's
 * own are passed on as arguments. Handlers run on a host CLI thread.
 */
#ifndef ASTERISK_CLI_H
#define ASTERISK_CLI_H

#ifdef __cplusplus
extern "C" {
#endif

#define RESULT_SUCCESS 0
#define RESULT_SHOWUSAGE 1
#define RESULT_FAILURE 2

#define CLI_SUCCESS ((char *)RESULT_SUCCESS)
#define CLI_SHOWUSAGE ((char *)RESULT_SHOWUSAGE)
#define CLI_FAILURE ((char *)RESULT_FAILURE)

enum ast_cli_command {
	CLI_INIT = -2,
	CLI_GENERATE = -3,
};

struct ast_cli_args {
	int fd;                   /* where ast_cli output goes */
	int argc;                 /* number of words, the command's own included */
	const char *const *argv;  /* the words */
	const char *line;         /* the whole line (completion) */
	const char *word;         /* the word being completed */
	int pos;                  /* its position */
	int n;                    /* the completion wanted */
};

struct ast_cli_entry;
typedef char *(*ast_cli_fn)(struct ast_cli_entry *e, int cmd, struct ast_cli_args *a);

struct ast_cli_entry {
	ast_cli_fn handler;
	const char *summary;
	const char *command; /* set by the handler on CLI_INIT */
	const char *usage;   /* set by the handler on CLI_INIT */
	void *host_private;  /* host's own bookkeeping */
};

#define AST_CLI_DEFINE(fn, txt) { .handler = fn, .summary = txt, .command = 0, .usage = 0, .host_private = 0 }

/* Prints to the console client behind fd. */
void ast_cli(int fd, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* Registers len entries of a table. 0 done. */
int ast_cli_register_multiple(struct ast_cli_entry *e, int len);
/* Unregisters them again. 0 done. */
int ast_cli_unregister_multiple(struct ast_cli_entry *e, int len);

#ifdef __cplusplus
}
#endif

#endif
