/*
 * The gateway's sibling modules as the broker meets them, for the scenarios that run the
 * broker in the real PBX: the console commands of the radio module, the camera and the cloud
 * SIP device ("kt400x RFPI get", "kt400x video pos set", "dwello sipdev", "dwello update
 * sipdev"), which the broker runs as "asterisk -rx" command lines. They behave as the host
 * stand-in's built-in ones: the radio identity comes from the root's pbxhost.conf, section
 * [siblings], key rfpi (so a scenario configures both hosts alike), the others only leave a
 * line "sibling: COMMAND" at notice level in the log.
 */
#include <asterisk.h>

#include <string.h>

#include <asterisk/cli.h>
#include <asterisk/config.h>
#include <asterisk/logger.h>
#include <asterisk/module.h>

/* The radio identity, printed without a line end, as the bare identity. */
static char *rfpi_get(struct ast_cli_entry *e, int cmd, struct ast_cli_args *a)
{
	struct ast_flags flags = { 0 };
	struct ast_config *cfg;
	const char *rfpi = NULL;

	switch (cmd) {
	case CLI_INIT:
		e->command = "kt400x RFPI get";
		e->usage = "Usage: kt400x RFPI get\n       Prints the radio identity (pbxhost.conf [siblings] rfpi).\n";
		return NULL;
	case CLI_GENERATE:
		return NULL;
	}
	if (a->argc != 3)
		return CLI_SHOWUSAGE;
	cfg = ast_config_load2("pbxhost.conf", "dwl_siblings", flags);
	if (cfg && cfg != CONFIG_STATUS_FILEMISSING && cfg != CONFIG_STATUS_FILEINVALID)
		rfpi = ast_variable_retrieve(cfg, "siblings", "rfpi");
	if (rfpi && *rfpi)
		ast_cli(a->fd, "%s", rfpi);
	else
		ast_cli(a->fd, "No RFPI configured (pbxhost.conf [siblings] rfpi)\n");
	if (cfg && cfg != CONFIG_STATUS_FILEMISSING && cfg != CONFIG_STATUS_FILEINVALID)
		ast_config_destroy(cfg);
	return CLI_SUCCESS;
}

/* A command that is only logged: its words joined by blanks. */
static char *logged(struct ast_cli_args *a, int words)
{
	char line[128] = "";
	int i;

	if (a->argc != words)
		return CLI_SHOWUSAGE;
	for (i = 0; i < a->argc; i++) {
		if (i)
			strncat(line, " ", sizeof(line) - strlen(line) - 1);
		strncat(line, a->argv[i], sizeof(line) - strlen(line) - 1);
	}
	ast_log(LOG_NOTICE, "sibling: %s\n", line);
	return CLI_SUCCESS;
}

#define LOGGED_COMMAND(fn, text, words, what) \
	static char *fn(struct ast_cli_entry *e, int cmd, struct ast_cli_args *a) \
	{ \
		switch (cmd) { \
		case CLI_INIT: \
			e->command = text; \
			e->usage = "Usage: " text "\n       " what " (logged only).\n"; \
			return NULL; \
		case CLI_GENERATE: \
			return NULL; \
		} \
		return logged(a, words); \
	}

LOGGED_COMMAND(video_pos_set, "kt400x video pos set {u|d|l|r}", 5, "Moves the camera view")
LOGGED_COMMAND(sipdev, "dwello sipdev {on|off}", 3, "Switches the cloud SIP device")
LOGGED_COMMAND(update_sipdev, "dwello update sipdev", 3, "Updates the cloud SIP device")

static struct ast_cli_entry sibling_commands[] = {
	AST_CLI_DEFINE(rfpi_get, "Prints the radio identity"),
	AST_CLI_DEFINE(video_pos_set, "Moves the camera view"),
	AST_CLI_DEFINE(sipdev, "Switches the cloud SIP device"),
	AST_CLI_DEFINE(update_sipdev, "Updates the cloud SIP device"),
};

static int load_module(void)
{
	if (ast_cli_register_multiple(sibling_commands, ARRAY_LEN(sibling_commands)))
		return AST_MODULE_LOAD_DECLINE;
	return AST_MODULE_LOAD_SUCCESS;
}

static int unload_module(void)
{
	return ast_cli_unregister_multiple(sibling_commands, ARRAY_LEN(sibling_commands));
}

/* Loaded before the modules of the default priority, the broker among them: as on the gateway,
 * its commands are there when the broker's load asks for the radio identity (the loader starts
 * modules of one priority in no fixed order). */
AST_MODULE_INFO(ASTERISK_GPL_KEY, AST_MODFLAG_LOAD_ORDER, "The gateway's sibling commands (test stand-ins)",
	.load = load_module,
	.unload = unload_module,
	.load_pri = AST_MODPRI_APP_DEPEND,
);
