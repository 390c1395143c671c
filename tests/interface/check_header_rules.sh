#!/bin/sh
# The PBX headers hold a module to the rules of the real ones: each case is a small C++ unit
# that must compile, or must not, with the module's flags (GNU C++20, the headers as a system
# include). A case that should fail but compiles means the stand-in is more lenient than the
# PBX, and a module built against it would not build against the PBX's own headers.
#
#   check_header_rules.sh CXX PBX_INCLUDE
set -u
cxx=$1
include=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

# case NAME ok|fail [EXTRA_FLAGS] < SOURCE
check() {
	name=$1
	want=$2
	flags=${3:--std=gnu++20}
	cat >"$work/unit.cpp"
	if "$cxx" $flags -fsyntax-only -Werror -DAST_MODULE='"check"' -isystem "$include" "$work/unit.cpp" >"$work/out" 2>&1; then
		got=ok
	else
		got=fail
	fi
	if [ "$got" != "$want" ]; then
		echo "header rule '$name': expected to $want, it did $got"
		sed 's/^/    /' "$work/out" | head -20
		status=1
	fi
}

check "the wrapper order compiles" ok <<'CASE'
#include <atomic>
#include <mutex>
#include <thread>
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
#include <asterisk/utils.h>
}
static ast_mutex_t m;
static int exec(struct ast_channel *chan, const char *data) {
	ast_debug(1, "%s %s\n", chan->name, data);
	char parse[] = "a,b";
	AST_DECLARE_APP_ARGS(args, AST_APP_ARG(first); AST_APP_ARG(second););
	AST_STANDARD_APP_ARGS(args, parse);
	ast_mutex_lock(&m);
	ast_mutex_unlock(&m);
	return (int)args.argc;
}
static char *handler(struct ast_cli_entry *e, int cmd, struct ast_cli_args *a) {
	if (cmd == CLI_INIT) {
		e->command = const_cast<char *>("check it");
		return NULL;
	}
	ast_cli(a->fd, "%d\n", a->argc);
	return CLI_SUCCESS;
}
static struct ast_cli_entry entries[] = {AST_CLI_DEFINE(handler, "check")};
static int unload_module(void) { return ast_cli_unregister_multiple(entries, 1) | ast_unregister_application("Check"); }
static int reload(void) { return 0; }
static struct ast_module *self(void);
static enum ast_module_load_result load_module(void) {
	ast_register_application2("Check", exec, NULL, NULL, self());
	ast_cli_register_multiple(entries, 1);
	return AST_MODULE_LOAD_SUCCESS;
}
AST_MODULE_INFO(ASTERISK_GPL_KEY, AST_MODFLAG_LOAD_ORDER, "check", load_module, unload_module, reload, AST_MODPRI_DEFAULT);
static struct ast_module *self(void) { return ast_module_info->self; }
CASE

check "a PBX header before asterisk.h" fail <<'CASE'
extern "C" {
#include <asterisk/logger.h>
}
CASE

check "<mutex> after lock.h" fail <<'CASE'
extern "C" {
#include <asterisk.h>
#include <asterisk/lock.h>
}
#include <mutex>
CASE

check "the PBX headers outside extern \"C\" give C++ names" fail <<'CASE'
#include <asterisk.h>
#include <asterisk/lock.h>
extern "C" int __ast_pthread_mutex_lock(const char *, int, const char *, const char *, ast_mutex_t *);
CASE

check "syslog's LOG_WARNING after logger.h" fail <<'CASE'
extern "C" {
#include <asterisk.h>
#include <asterisk/logger.h>
}
#undef LOG_WARNING
#include <syslog.h>
void f() { ast_log(LOG_WARNING, "x\n"); }
CASE

check "ISO C++20 instead of GNU C++20" fail -std=c++20 <<'CASE'
extern "C" {
#include <asterisk.h>
#include <asterisk/utils.h>
}
CASE

check "localtime_r after utils.h" fail <<'CASE'
#include <ctime>
extern "C" {
#include <asterisk.h>
#include <asterisk/utils.h>
}
void f(time_t t, struct tm *out) { localtime_r(&t, out); }
CASE

check "DEBUG_ATLEAST of later generations" fail <<'CASE'
extern "C" {
#include <asterisk.h>
#include <asterisk/logger.h>
#include <asterisk/utils.h>
}
int f() { return DEBUG_ATLEAST(1); }
CASE

check "ast_channel_name of later generations" fail <<'CASE'
extern "C" {
#include <asterisk.h>
#include <asterisk/channel.h>
}
const char *f(struct ast_channel *c) { return ast_channel_name(c); }
CASE

check "a load entry point returning int" fail <<'CASE'
extern "C" {
#include <asterisk.h>
#include <asterisk/module.h>
}
static int load_module(void) { return 0; }
static int unload_module(void) { return 0; }
AST_MODULE_INFO(ASTERISK_GPL_KEY, AST_MODFLAG_DEFAULT, "x", load_module, unload_module, NULL, AST_MODPRI_DEFAULT);
CASE

check "ast_module_info before the module record" fail <<'CASE'
extern "C" {
#include <asterisk.h>
#include <asterisk/module.h>
}
struct ast_module *f() { return ast_module_info->self; }
CASE

check "a const CLI table" fail <<'CASE'
extern "C" {
#include <asterisk.h>
#include <asterisk/cli.h>
}
static char *h(struct ast_cli_entry *, int, struct ast_cli_args *) { return CLI_SUCCESS; }
static const struct ast_cli_entry entries[] = {AST_CLI_DEFINE(h, "x")};
int f() { return ast_cli_register_multiple(entries, 1); }
CASE

check "a configuration status taken as a configuration" fail <<'CASE'
extern "C" {
#include <asterisk.h>
#include <asterisk/config.h>
}
struct ast_config *f() { return CONFIG_STATUS_FILEINVALID; }
CASE

check "a loaded configuration compared with the statuses" ok <<'CASE'
extern "C" {
#include <asterisk.h>
#include <asterisk/config.h>
}
int f(struct ast_flags flags) {
	struct ast_config *cfg = ast_config_load2("x.conf", "check", flags);
	if (cfg == CONFIG_STATUS_FILEMISSING || cfg == CONFIG_STATUS_FILEUNCHANGED || cfg == CONFIG_STATUS_FILEINVALID)
		return -1;
	ast_config_destroy(cfg);
	return 0;
}
CASE

check "a child process bracketed for its status" ok <<'CASE'
#include <sys/wait.h>
#include <unistd.h>
extern "C" {
#include <asterisk.h>
#include <asterisk/app.h>
}
int f() {
	int status = 0;
	ast_replace_sigchld();
	pid_t pid = fork();
	if (pid == 0)
		_exit(0);
	waitpid(pid, &status, 0);
	ast_unreplace_sigchld();
	return status;
}
CASE

exit "$status"
