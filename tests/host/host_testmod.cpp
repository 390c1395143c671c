// host_testmod: a module that exercises what a module asks of the host.
//
// Load: reads hosttest.conf (section [test]; "decline = yes" makes it decline, "fail = yes"
// fail, "rfpi = yes" makes it ask the host for the radio identity through "asterisk -rx", as
// the broker does (its child bracketed with ast_replace_sigchld, unless "children = bare"),
// "forget = sched" or "forget = cli" makes its unload leave the scheduler
// thread running or the CLI command registered, for the host to report), starts a scheduler
// thread with one entry in variable mode ("tick" every 50 ms), registers the application
// HostTest (which, given "sleep", waits until "hosttest wake") and the CLI command
// "hosttest {ping|ticks|db|wake}". Unload mirrors it. Reload re-reads the configuration.
// Each load logs its number since the library was opened ("hosttest loaded (load N)"), and
// each opening of the library logs "hosttest library opened", to show the loader's ways.
// Built twice: host_testmod, and host_norecord (HOSTTEST_NO_KEY) whose record has no key.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>

// The PBX headers last, in one C linkage block, as a C++ module of the PBX reads them.
extern "C" {
#include <asterisk.h>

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
}

namespace {

// The module's handle; ast_module_info exists only after the record at the end.
ast_module *module_self();

ast_sched_thread *sched = nullptr;
std::atomic<int> ticks{0};
ast_mutex_t lock;
char greeting[64] = "pong";
char forget[16] = ""; // "sched", "cli" or empty
bool bare_children = false; // children started without the ast_replace_sigchld bracket
std::atomic<bool> awake{false};
int loads = 0; // loads since the library was opened

// Runs at every opening of the library (the loader opens it twice); it only logs.
__attribute__((constructor)) void library_opened() { ast_log(LOG_NOTICE, "hosttest library opened\n"); }

// "decline = yes" in hosttest.conf [test] makes the load decline; "greeting" sets the ping answer.
bool read_config(bool &decline, bool &rfpi, bool &fail) {
	decline = false;
	rfpi = false;
	fail = false;
	forget[0] = '\0';
	bare_children = false;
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
		else if (!strcasecmp(v->name, "fail"))
			fail = !strcasecmp(v->value, "yes");
		else if (!strcasecmp(v->name, "children"))
			bare_children = !strcasecmp(v->value, "bare");
		else if (!strcasecmp(v->name, "forget"))
			ast_copy_string(forget, v->value, sizeof forget);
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

// Runs the fixed console command line through the shell, as the broker does at load, and
// logs its output and exit status (-1 and the reason when the status was lost).
void log_rfpi() {
	if (!bare_children)
		ast_replace_sigchld();
	FILE *p = popen("asterisk -rx 'kt400x RFPI get'", "r");
	if (!p) {
		if (!bare_children)
			ast_unreplace_sigchld();
		ast_log(LOG_ERROR, "hosttest: cannot run asterisk -rx\n");
		return;
	}
	char out[120] = {0};
	size_t n = fread(out, 1, sizeof out - 1, p);
	out[n] = '\0';
	// The output is at hand before the command has been waited for, as with any module that
	// reads first and waits after.
	usleep(100000);
	int status = pclose(p);
	int lost = status < 0 ? errno : 0;
	if (!bare_children)
		ast_unreplace_sigchld();
	ast_log(LOG_NOTICE, "hosttest rfpi: '%s' (status %d%s%s)\n", out, status, lost ? ": " : "", lost ? strerror(lost) : "");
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
	if (n && !strcmp(args[0], "sleep")) {
		ast_log(LOG_NOTICE, "HostTest sleeping\n");
		while (!awake)
			usleep(10000);
		awake = false;
	}
	ast_log(LOG_NOTICE, "HostTest on %s: %u arguments, first '%s'\n", chan->name, n, n ? args[0] : "");
	for (unsigned i = 0; i < n; ++i)
		ast_log(LOG_NOTICE, "HostTest argument %u: [%s]\n", i + 1, args[i]);
	return static_cast<int>(n);
}

char *cli_handler(struct ast_cli_entry *e, int cmd, struct ast_cli_args *a) {
	if (cmd == CLI_INIT) {
		e->command = const_cast<char *>("hosttest {ping|ticks|db|wake}");
		e->usage = "Usage: hosttest ping|ticks|db|wake\n";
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
	if (!strcasecmp(a->argv[1], "wake")) {
		awake = true;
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
	if (strcmp(forget, "sched") != 0)
		sched = ast_sched_thread_destroy(sched);
	ast_unregister_application("HostTest");
	if (strcmp(forget, "cli") != 0)
		ast_cli_unregister_multiple(cli_entries, 1);
	ast_mutex_destroy(&lock);
	ast_log(LOG_NOTICE, "hosttest unloaded after %d ticks\n", ticks.load());
	return 0;
}

enum ast_module_load_result load_module(void) {
	ast_mutex_init(&lock);
	bool decline = false, rfpi = false, fail = false;
	++loads;
	if (!read_config(decline, rfpi, fail) || decline || fail) {
		ast_log(LOG_NOTICE, "hosttest %s (load %d)\n", fail ? "fails" : "declines", loads);
		ast_mutex_destroy(&lock);
		return fail ? AST_MODULE_LOAD_FAILURE : AST_MODULE_LOAD_DECLINE;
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
	ast_register_application2("HostTest", app_exec, "Exercises the host", "HostTest(WORDS): splits WORDS at commas; \"sleep\" waits for \"hosttest wake\".",
		module_self());
	ast_cli_register_multiple(cli_entries, 1);
	ast_log(LOG_NOTICE, "hosttest loaded (load %d)\n", loads);
	return AST_MODULE_LOAD_SUCCESS;
}

int reload(void) {
	bool decline = false, rfpi = false, fail = false;
	if (!read_config(decline, rfpi, fail))
		return 1;
	ast_log(LOG_NOTICE, "hosttest reloaded\n");
	return 0;
}

} // namespace

#ifdef HOSTTEST_NO_KEY
#define HOSTTEST_KEY NULL
#else
#define HOSTTEST_KEY ASTERISK_GPL_KEY
#endif

AST_MODULE_INFO(HOSTTEST_KEY, AST_MODFLAG_DEFAULT, "Host stand-in test module", load_module, unload_module, reload,
	AST_MODPRI_DEFAULT);

namespace {

ast_module *module_self() { return ast_module_info->self; }

} // namespace
