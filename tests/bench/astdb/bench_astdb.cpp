// bench_astdb: a small module of the benchmarks that times the host's ast_db_get where a
// module calls it, so that the store read costs the same measurement in the stand-in and in
// the real PBX; in the real PBX it also starts door openings in process.
//
// "benchastdb COUNT GAP_MS": COUNT reads of mgmt/dwlbrk_state (the entry the broker reads
// on every request), each after a pause of GAP_MS (cold, as the worker reads it between two
// requests), then COUNT reads back to back (hot). Prints one line:
//   "astdb cold median P50 p10 P10 p90 P90 hot median H us"
// "benchdoor TOKEN" (real PBX only): runs the application dwellobroker with
// "opendoor,TOKEN,quvapp" on a channel without a technology, as the dialplan runs it for the
// cloud's SIP peer, and prints the monotonic clock's time (us) at the call:
//   "benchdoor at T returned R after D us"
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>
#include <vector>

extern "C" {
#include <asterisk.h>

#include <asterisk/astdb.h>
#ifdef BENCH_REAL_PBX
#include <asterisk/channel.h>
#include <asterisk/pbx.h>
#endif
#include <asterisk/cli.h>
#include <asterisk/logger.h>
#include <asterisk/module.h>
}

namespace {

// The module's description, from its record at the end.
const char *module_description();

double nowUs() {
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

double readOnce() {
	char value[16];
	double t0 = nowUs();
	ast_db_get("mgmt", "dwlbrk_state", value, sizeof value);
	return nowUs() - t0;
}

double at(std::vector<double> &v, double q) {
	std::sort(v.begin(), v.end());
	return v.empty() ? 0 : v[static_cast<size_t>(q * (v.size() - 1) + 0.5)];
}

char *cli_handler(struct ast_cli_entry *e, int cmd, struct ast_cli_args *a) {
	if (cmd == CLI_INIT) {
		e->command = const_cast<char *>("benchastdb");
		e->usage = const_cast<char *>("Usage: benchastdb COUNT GAP_MS\n");
		return nullptr;
	}
	if (cmd == CLI_GENERATE)
		return nullptr;
	if (a->argc != 3)
		return CLI_SHOWUSAGE;
	int count = std::max(1, std::min(10000, atoi(a->argv[1])));
	int gap = std::max(0, std::min(1000, atoi(a->argv[2])));
	std::vector<double> cold, hot;
	for (int i = 0; i < count; ++i) {
		usleep(static_cast<useconds_t>(gap) * 1000);
		cold.push_back(readOnce());
	}
	for (int i = 0; i < count; ++i)
		hot.push_back(readOnce());
	ast_cli(a->fd, "astdb cold median %.2f p10 %.2f p90 %.2f hot median %.2f us\n", at(cold, 0.5), at(cold, 0.1),
		at(cold, 0.9), at(hot, 0.5));
	return CLI_SUCCESS;
}

#ifdef BENCH_REAL_PBX
char *door_handler(struct ast_cli_entry *e, int cmd, struct ast_cli_args *a) {
	if (cmd == CLI_INIT) {
		e->command = const_cast<char *>("benchdoor");
		e->usage = const_cast<char *>("Usage: benchdoor TOKEN\n");
		return nullptr;
	}
	if (cmd == CLI_GENERATE)
		return nullptr;
	if (a->argc != 2)
		return CLI_SHOWUSAGE;
	struct ast_app *app = pbx_findapp("dwellobroker");
	struct ast_channel *chan = app ? ast_dummy_channel_alloc() : nullptr;
	if (!chan) {
		ast_cli(a->fd, "benchdoor: no application dwellobroker or no channel\n");
		return CLI_FAILURE;
	}
	char args[256];
	snprintf(args, sizeof args, "opendoor,%s,quvapp", a->argv[1]);
	double t0 = nowUs();
	int rc = pbx_exec(chan, app, args);
	double t1 = nowUs();
	ast_channel_release(chan);
	ast_cli(a->fd, "benchdoor at %.1f returned %d after %.1f us\n", t0, rc, t1 - t0);
	return CLI_SUCCESS;
}
#endif

ast_cli_entry cli_entries[] = {
	AST_CLI_DEFINE(cli_handler, "Times the key-value store's reads"),
#ifdef BENCH_REAL_PBX
	AST_CLI_DEFINE(door_handler, "Runs a door opening of the broker in process"),
#endif
};
constexpr int kEntries = sizeof cli_entries / sizeof cli_entries[0];

int unload_module(void) {
	ast_cli_unregister_multiple(cli_entries, kEntries);
	return 0;
}

enum ast_module_load_result load_module(void) {
	ast_log(LOG_NOTICE, "%s loaded\n", module_description());
	ast_cli_register_multiple(cli_entries, kEntries);
	return AST_MODULE_LOAD_SUCCESS;
}

int reload(void) { return 0; }

} // namespace

AST_MODULE_INFO(ASTERISK_GPL_KEY, AST_MODFLAG_DEFAULT, "Key-value store read timing", load_module, unload_module, reload,
	AST_MODPRI_DEFAULT);

namespace {

const char *module_description() { return ast_module_info->description; }

} // namespace
