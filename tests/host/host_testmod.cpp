// host_testmod: a module that exercises what a module asks of the host.
//
// Load: reads hosttest.conf (section [test]; "decline = yes" makes it decline, "rfpi = yes"
// makes it ask the host for the radio identity through "asterisk -rx", as the broker does,
// "forget = yes" makes its unload leave the scheduler thread running, for the host to stop),
// starts a scheduler thread with one entry in variable mode ("tick" every 50 ms), registers the
// application HostTest and the CLI command "hosttest {ping|ticks|db}".
// Unload mirrors it. Reload re-reads the configuration.
#include <asterisk/app.h>
#include <asterisk/astdb.h>
#include <asterisk/channel.h>
#include <asterisk/cli.h>
#include <asterisk/config.h>
#include <asterisk/lock.h>
#include <asterisk/logger.h>
#include <asterisk/module.h>
#include <asterisk/pbx.h>
#include <asterisk/sched.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

ast_sched_thread *sched = nullptr;
std::atomic<int> ticks{0};
ast_mutex_t lock;
char greeting[64] = "pong";
bool forget = false;

// "decline = yes" in hosttest.conf [test] makes the load decline; "greeting" sets the ping answer.
bool read_config(bool &decline, bool &rfpi) {
	decline = false;
	rfpi = false;
	forget = false;
	ast_config *cfg = ast_config_load2("hosttest.conf", AST_MODULE, ast_flags{0});
	if (cfg == CONFIG_STATUS_FILEINVALID) {
		ast_log(LOG_ERROR, "hosttest.conf is invalid\n");
		return false;
	}
	if (cfg == CONFIG_STATUS_FILEMISSING)
		return true;
	for (ast_variable *v = ast_variable_browse(cfg, "test"); v; v = v->next) {
		if (!strcasecmp(v->name, "decline"))
			decline = !strcasecmp(v->value, "yes");
		else if (!strcasecmp(v->name, "rfpi"))
			rfpi = !strcasecmp(v->value, "yes");
		else if (!strcasecmp(v->name, "forget"))
			forget = !strcasecmp(v->value, "yes");
		else if (!strcasecmp(v->name, "greeting")) {
			ast_mutex_lock(&lock);
			strncpy(greeting, v->value, sizeof greeting - 1);
			greeting[sizeof greeting - 1] = '\0';
			ast_mutex_unlock(&lock);
		}
	}
	ast_config_destroy(cfg);
	return true;
}

// Runs the fixed console command line through the shell, as the broker does at load.
void log_rfpi() {
	FILE *p = popen("asterisk -rx 'kt400x RFPI get'", "r");
	if (!p) {
		ast_log(LOG_ERROR, "hosttest: cannot run asterisk -rx\n");
		return;
	}
	char out[120] = {0};
	size_t n = fread(out, 1, sizeof out - 1, p);
	out[n] = '\0';
	int status = pclose(p);
	ast_log(LOG_NOTICE, "hosttest rfpi: '%s' (status %d)\n", out, status);
}

int tick(const void *) {
	int n = ++ticks;
	if (n <= 3)
		ast_log(LOG_NOTICE, "hosttest tick %d\n", n);
	return 50;
}

int app_exec(struct ast_channel *chan, const char *data) {
	char buf[256];
	strncpy(buf, data ? data : "", sizeof buf - 1);
	buf[sizeof buf - 1] = '\0';
	char *args[3];
	unsigned n = ast_app_separate_args(buf, ',', args, 3);
	ast_log(LOG_NOTICE, "HostTest on %s: %u arguments, first '%s'\n", ast_channel_name(chan), n, n ? args[0] : "");
	return static_cast<int>(n);
}

char *cli_handler(struct ast_cli_entry *e, int cmd, struct ast_cli_args *a) {
	if (cmd == CLI_INIT) {
		e->command = "hosttest {ping|ticks|db}";
		e->usage = "Usage: hosttest ping|ticks|db\n";
		return nullptr;
	}
	if (cmd == CLI_GENERATE)
		return nullptr;
	ast_debug(1, "hosttest command %s\n", a->argv[1]);
	ast_log(LOG_DEBUG, "hosttest plain debug %s\n", a->argv[1]);
	if (!strcasecmp(a->argv[1], "ping")) {
		ast_mutex_lock(&lock);
		ast_cli(a->fd, "%s", greeting);
		ast_mutex_unlock(&lock);
		for (int i = 2; i < a->argc; ++i)
			ast_cli(a->fd, " %s", a->argv[i]);
		ast_cli(a->fd, "\n");
		return CLI_SUCCESS;
	}
	if (!strcasecmp(a->argv[1], "ticks")) {
		ast_cli(a->fd, "ticks: %d\n", ticks.load());
		return CLI_SUCCESS;
	}
	if (a->argc != 4)
		return CLI_SHOWUSAGE;
	ast_db_put("hosttest", a->argv[2], a->argv[3]);
	return CLI_SUCCESS;
}

ast_cli_entry cli_entries[] = {
	AST_CLI_DEFINE(cli_handler, "The test module's command"),
};

int unload_module(void) {
	if (!forget)
		sched = ast_sched_thread_destroy(sched);
	ast_unregister_application("HostTest");
	ast_cli_unregister_multiple(cli_entries, 1);
	ast_mutex_destroy(&lock);
	ast_log(LOG_NOTICE, "hosttest unloaded after %d ticks\n", ticks.load());
	return 0;
}

int load_module(void) {
	ast_mutex_init(&lock);
	bool decline = false, rfpi = false;
	if (!read_config(decline, rfpi) || decline) {
		ast_mutex_destroy(&lock);
		return AST_MODULE_LOAD_DECLINE;
	}
	if (rfpi)
		log_rfpi();
	ticks = 0;
	sched = ast_sched_thread_create();
	if (!sched || ast_sched_thread_add_variable(sched, 0, tick, nullptr, 1) < 0) {
		ast_log(LOG_ERROR, "hosttest: no scheduler\n");
		sched = ast_sched_thread_destroy(sched);
		ast_mutex_destroy(&lock);
		return AST_MODULE_LOAD_DECLINE;
	}
	ast_register_application2("HostTest", app_exec, nullptr, nullptr, nullptr);
	ast_cli_register_multiple(cli_entries, 1);
	ast_log(LOG_NOTICE, "hosttest loaded\n");
	return AST_MODULE_LOAD_SUCCESS;
}

int reload(void) {
	bool decline = false, rfpi = false;
	if (!read_config(decline, rfpi))
		return 1;
	ast_log(LOG_NOTICE, "hosttest reloaded\n");
	return 0;
}

} // namespace

AST_MODULE_INFO(ASTERISK_GPL_KEY, AST_MODFLAG_DEFAULT, "Host stand-in test module",
	.load = load_module, .unload = unload_module, .reload = reload);
