// The host's own console commands: modules, the key-value store, dialplan applications, debug
// levels, stopping, and the few commands of the gateway's sibling modules that the broker runs
// ("kt400x ...", "sip reload", "dwello ..."), which the stand-in answers or only logs.
#include "pbxhost/embed.h"
#include "pbxhost/internal.h"

#include "pbxhost/pbx_headers.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace pbxhost {

namespace {

// The words of a call joined by blanks.
std::string words_of(const ast_cli_args *a, int from) {
	// Each blank goes in before a word once there is text, so "sip", "reload" from 0 gives "sip
	// reload". Quotes typed around a word are gone by now and are not put back.
	std::string out;
	for (int i = from; i < a->argc; ++i) {
		if (!out.empty())
			out += ' ';
		out += a->argv[i];
	}
	return out;
}

// Answers the two calls that are not a run, by returning from the handler that uses it; it needs
// the parameter names e and what. Registration passes a null argument block with CLI_INIT, so this
// must stand before the first use of a. The cast only fits the entry's non-const field:
// registration copies the text and puts its own allocated copy in the entry, so the literal is not
// the pointer freed later. CLI_GENERATE gets no completions.
#define INIT(cmd, use)                 \
	do {                           \
		if (what == CLI_INIT) { \
			e->command = const_cast<char *>(static_cast<const char *>(cmd)); \
			e->usage = use;   \
			return nullptr;   \
		}                         \
		if (what == CLI_GENERATE) \
			return nullptr;   \
	} while (0)

// Filter words are compared whole, without regard to case: "core show help module" lists the
// module commands, while "core show help mod" matches none of them.
char *cmd_help(ast_cli_entry *e, int what, ast_cli_args *a) {
	INIT("core show help", "Usage: core show help [WORDS]\n       Lists the console commands that begin with WORDS.\n");
	std::vector<std::string> prefix;
	// The first three words are the command itself. Without further words the prefix stays empty,
	// which cli_help matches with every registered command.
	for (int i = 3; i < a->argc; ++i)
		prefix.push_back(a->argv[i]);
	// The text goes through "%s" so that a percent sign in a command or summary is not read as a
	// format.
	ast_cli(a->fd, "%s", cli_help(prefix).c_str());
	return CLI_SUCCESS;
}

// "module load|unload|reload NAME": runs the operation and prints its outcome; a failure with
// the message the operation logged. declined: the answer to a load the module declined.
char *module_command(ast_cli_args *a, int (*op)(const std::string &), const char *done, const char *verb,
	const char *declined = nullptr) {
	// argc counts the command's own words too: "module load NAME" is three.
	if (a->argc != 3)
		return CLI_SHOWUSAGE;
	// A result of 1 has its own answer only when the caller passes declined. Unload and reload
	// leave it null, so their 1 is reported as a failure like other nonzero results.
	int res = op(a->argv[2]);
	if (res == 0)
		ast_cli(a->fd, "%s %s\n", done, a->argv[2]);
	else if (res == 1 && declined)
		ast_cli(a->fd, "Module %s %s\n", a->argv[2], declined);
	else
		ast_cli(a->fd, "Unable to %s module %s: %s\n", verb, a->argv[2], module_last_note().c_str());
	// Success even after a failed operation, because the answer is already printed; CLI_FAILURE
	// would make cli_run add its own "failed" line.
	return CLI_SUCCESS;
}

char *cmd_module_load(ast_cli_entry *e, int what, ast_cli_args *a) {
	INIT("module load", "Usage: module load NAME\n       Loads a module (NAME with or without .so, or a path).\n");
	return module_command(a, module_load, "Loaded", "load", "declined to load; it stays mapped, not running");
}

char *cmd_module_unload(ast_cli_entry *e, int what, ast_cli_args *a) {
	INIT("module unload", "Usage: module unload NAME\n       Unloads a module.\n");
	return module_command(a, module_unload, "Unloaded", "unload");
}

char *cmd_module_reload(ast_cli_entry *e, int what, ast_cli_args *a) {
	INIT("module reload", "Usage: module reload NAME\n       Reloads a module.\n");
	return module_command(a, module_reload, "Reloaded", "reload");
}

char *cmd_module_show(ast_cli_entry *e, int what, ast_cli_args *a) {
	INIT("module show", "Usage: module show\n       Lists the loaded modules.\n");
	ast_cli(a->fd, "%s", modules_show().c_str());
	return CLI_SUCCESS;
}

char *cmd_db_get(ast_cli_entry *e, int what, ast_cli_args *a) {
	INIT("database get", "Usage: database get FAMILY KEY\n       Shows the value of an entry.\n");
	if (a->argc != 4)
		return CLI_SHOWUSAGE;
	// ast_db_get clears this buffer and ends the text within it, so at most 4095 bytes of a value
	// are shown.
	char value[4096];
	if (ast_db_get(a->argv[2], a->argv[3], value, sizeof value) == 0)
		ast_cli(a->fd, "Value: %s\n", value);
	else
		ast_cli(a->fd, "Database entry not found.\n");
	return CLI_SUCCESS;
}

// Prints done or failed by the outcome (0: done) of a store call.
char *db_answer(ast_cli_args *a, int res, const char *done, const char *failed) {
	ast_cli(a->fd, "%s\n", res == 0 ? done : failed);
	return CLI_SUCCESS;
}

char *cmd_db_put(ast_cli_entry *e, int what, ast_cli_args *a) {
	INIT("database put", "Usage: database put FAMILY KEY VALUE\n       Stores a value.\n");
	// A value with blanks must be quoted to count as one word: database put f k "x y" has five
	// words, without the quotes six, which gets the usage. A quoted empty value is still a word
	// and is stored as an empty text.
	if (a->argc != 5)
		return CLI_SHOWUSAGE;
	return db_answer(a, ast_db_put(a->argv[2], a->argv[3], a->argv[4]), "Updated database successfully", "Failed to update entry");
}

char *cmd_db_del(ast_cli_entry *e, int what, ast_cli_args *a) {
	INIT("database del", "Usage: database del FAMILY KEY\n       Removes an entry.\n");
	if (a->argc != 4)
		return CLI_SHOWUSAGE;
	// The delete reports 0 only if a row was really removed, which is how an absent key gets the
	// second answer.
	return db_answer(a, ast_db_del(a->argv[2], a->argv[3]), "Database entry removed.", "Database entry does not exist.");
}

char *cmd_db_show(ast_cli_entry *e, int what, ast_cli_args *a) {
	INIT("database show", "Usage: database show [FAMILY]\n       Shows all entries, or those of one family.\n");
	if (a->argc > 3)
		return CLI_SHOWUSAGE;
	// An empty family selects the whole table. db_show returns its own list and has released the
	// store's lock by then, so a slow console does not hold up other users of the store while the
	// rows are printed.
	auto rows = db_show(a->argc == 3 ? a->argv[2] : "");
	for (auto &r : rows)
		ast_cli(a->fd, "%s : %s\n", r.first.c_str(), r.second.c_str());
	ast_cli(a->fd, "%zu result%s found.\n", rows.size(), rows.size() == 1 ? "" : "s");
	return CLI_SUCCESS;
}

// For the line dialplan exec App "a b", c the application gets "a b", c with its quotes, cut from
// the raw line at the fourth word; argv would have lost them. Blanks at the end of the line are
// dropped, and with no fourth word the text is empty.
char *cmd_dialplan_exec(ast_cli_entry *e, int what, ast_cli_args *a) {
	INIT("dialplan exec", "Usage: dialplan exec APP [ARGS]\n       Runs an application on a new channel with ARGS, as written, as its argument text.\n");
	if (a->argc < 3)
		return CLI_SHOWUSAGE;
	// The argument text is the rest of the line exactly as written, as dialplan text reaches an
	// application: blanks inside, quotes and backslashes are the application's to read.
	std::string args = cli_rest_of_line(a->line ? a->line : "", 3);
	// Kept apart from the result, so that whatever number an application returns can be printed as
	// its result and not be taken for a missing application.
	bool found = false;
	int res = app_run(a->argv[2], args, found);
	if (!found)
		ast_cli(a->fd, "No such application '%s'\n", a->argv[2]);
	else
		ast_cli(a->fd, "%s returned %d\n", a->argv[2], res);
	return CLI_SUCCESS;
}

char *cmd_show_application(ast_cli_entry *e, int what, ast_cli_args *a) {
	INIT("core show application", "Usage: core show application NAME...\n       Describes the named dialplan applications.\n");
	if (a->argc < 4)
		return CLI_SHOWUSAGE;
	bool any = false;
	for (int i = 3; i < a->argc; ++i) {
		std::string info = app_info(a->argv[i]);
		// An unknown name is passed over in silence when another one is described; the message
		// below appears only if none was.
		if (!info.empty()) {
			ast_cli(a->fd, "%s", info.c_str());
			any = true;
		}
	}
	if (!any)
		ast_cli(a->fd, "Your application(s) is (are) not registered\n");
	return CLI_SUCCESS;
}

char *cmd_core_set_debug(ast_cli_entry *e, int what, ast_cli_args *a) {
	INIT("core set debug", "Usage: core set debug N [MODULE]\n       Sets the debug level, for all or for one module (0 or off: none).\n");
	if (a->argc < 4 || a->argc > 5)
		return CLI_SHOWUSAGE;
	const char *arg = a->argv[3];
	int level;
	if (strcasecmp(arg, "off") == 0) {
		level = 0;
	} else {
		char *end = nullptr;
		long v = strtol(arg, &end, 10);
		// Refuses an empty word (typed as ""), trailing characters as in "3x", and values outside
		// 0 to 100. A number too large for long is clamped by strtol to the largest long, so the
		// range test catches it and the cast below loses nothing.
		if (!*arg || *end || v < 0 || v > 100)
			return CLI_SHOWUSAGE;
		level = static_cast<int>(v);
	}
	if (a->argc == 5) {
		// The old level has to be read before debug_set changes it, since the answer shows both.
		int before = ast_debug_get_by_module(a->argv[4]);
		debug_set(level, a->argv[4]);
		ast_cli(a->fd, "Core debug was %d and has been set to %d for '%s'.\n", before, level, a->argv[4]);
	} else {
		// The level for all modules is asked for with a null name but set with an empty one.
		int before = ast_debug_get_by_module(nullptr);
		debug_set(level, "");
		ast_cli(a->fd, "Core debug was %d and has been set to %d.\n", before, level);
	}
	return CLI_SUCCESS;
}

// "core stop now|gracefully": answers, logs, and asks the program to stop.
char *stop_command(ast_cli_args *a, bool gracefully) {
	// Extra words still match the command, as its arguments, so "core stop now x" arrives here and
	// must not stop the host.
	if (a->argc != 3)
		return CLI_SHOWUSAGE;
	// The answer and the log line go out before the request, while the host is still running
	// normally.
	ast_cli(a->fd, "%s\n", gracefully ? "Stopping the host gracefully" : "Stopping the host");
	ast_log(LOG_NOTICE, "%s requested from the console\n", gracefully ? "Graceful stop" : "Stop");
	request_stop(gracefully);
	return CLI_SUCCESS;
}

char *cmd_core_stop_now(ast_cli_entry *e, int what, ast_cli_args *a) {
	INIT("core stop now", "Usage: core stop now\n       Stops the host at once, without unloading its modules.\n");
	return stop_command(a, false);
}

char *cmd_core_stop_gracefully(ast_cli_entry *e, int what, ast_cli_args *a) {
	INIT("core stop gracefully", "Usage: core stop gracefully\n       Unloads every module, then stops the host.\n");
	return stop_command(a, true);
}

char *cmd_core_show_threads(ast_cli_entry *e, int what, ast_cli_args *a) {
	INIT("core show threads", "Usage: core show threads\n       Lists the threads modules started.\n");
	// A list of its own, so the count printed below agrees with the lines above it.
	auto list = threads_list();
	for (auto &t : list)
		ast_cli(a->fd, "%s\n", t.c_str());
	ast_cli(a->fd, "%zu threads listed.\n", list.size());
	return CLI_SUCCESS;
}

// The radio identity of the gateway, as the radio module would report it: pbxhost.conf,
// [siblings] rfpi. Printed without a line end, as the bare identity.
char *cmd_rfpi_get(ast_cli_entry *e, int what, ast_cli_args *a) {
	INIT("kt400x RFPI get", "Usage: kt400x RFPI get\n       Prints the radio identity (pbxhost.conf [siblings] rfpi).\n");
	// Read anew on each call, so an edited identity shows without a restart.
	ast_config *cfg = ast_config_load2("pbxhost.conf", "pbxhost", ast_flags{0});
	std::string rfpi;
	// These two results are markers, not configurations: they must be neither browsed nor
	// destroyed.
	if (cfg != CONFIG_STATUS_FILEMISSING && cfg != CONFIG_STATUS_FILEINVALID) {
		// If the section names rfpi more than once, the last one wins. The value is copied into
		// the string because the configuration is destroyed before it is printed.
		for (ast_variable *v = ast_variable_browse(cfg, "siblings"); v; v = v->next)
			if (strcasecmp(v->name, "rfpi") == 0)
				rfpi = v->value;
		ast_config_destroy(cfg);
	}
	// A missing file, a missing name and an empty value all end here.
	if (rfpi.empty())
		ast_cli(a->fd, "No RFPI configured (pbxhost.conf [siblings] rfpi)\n");
	else
		ast_cli(a->fd, "%s", rfpi.c_str());
	return CLI_SUCCESS;
}

// Commands of sibling modules that only leave a trace in the log: "sibling: COMMAND" at notice
// level, for a line of exactly the command's words.
struct SiblingCommand {
	// In the registry's syntax: literal words and "{a|b}" alternatives.
	const char *command;
	const char *usage;
	// Words in a complete line, with a group of alternatives counted as one: "kt400x video pos set
	// u" is 5.
	int words;
};

constexpr SiblingCommand kVideoPos{"kt400x video pos set {u|d|l|r}",
	"Usage: kt400x video pos set u|d|l|r\n       Moves the camera view (logged only).\n", 5};
constexpr SiblingCommand kSipReload{"sip reload", "Usage: sip reload\n       Reloads the SIP configuration (logged only).\n", 2};
constexpr SiblingCommand kSipdev{"dwello sipdev {on|off}",
	"Usage: dwello sipdev on|off\n       Switches the cloud SIP device (logged only).\n", 3};
constexpr SiblingCommand kUpdateSipdev{"dwello update sipdev",
	"Usage: dwello update sipdev\n       Updates the cloud SIP device (logged only).\n", 3};

// The entry's handler is a plain function pointer, so the command's data is bound as a template
// argument, giving each command a function of its own. That needs objects with static storage,
// such as the constants above.
template <const SiblingCommand &C> char *cmd_sibling(ast_cli_entry *e, int what, ast_cli_args *a) {
	INIT(C.command, C.usage);
	// cli_run has already matched each word, alternatives included, so this turns away only
	// surplus words, such as "sip reload now".
	if (a->argc != C.words)
		return CLI_SHOWUSAGE;
	ast_log(LOG_NOTICE, "sibling: %s\n", words_of(a, 0).c_str());
	return CLI_SUCCESS;
}

// Not const: registration writes the command, its length and its word count into these entries,
// and unregistering finds them by address. They must therefore stay in place while registered.
ast_cli_entry builtin_entries[] = {
	AST_CLI_DEFINE(cmd_help, "Lists the console commands"),
	AST_CLI_DEFINE(cmd_module_load, "Loads a module"),
	AST_CLI_DEFINE(cmd_module_unload, "Unloads a module"),
	AST_CLI_DEFINE(cmd_module_reload, "Reloads a module"),
	AST_CLI_DEFINE(cmd_module_show, "Lists the loaded modules"),
	AST_CLI_DEFINE(cmd_db_get, "Gets an entry of the key-value store"),
	AST_CLI_DEFINE(cmd_db_put, "Stores an entry in the key-value store"),
	AST_CLI_DEFINE(cmd_db_del, "Removes an entry of the key-value store"),
	AST_CLI_DEFINE(cmd_db_show, "Shows entries of the key-value store"),
	AST_CLI_DEFINE(cmd_dialplan_exec, "Runs a dialplan application"),
	AST_CLI_DEFINE(cmd_show_application, "Describes dialplan applications"),
	AST_CLI_DEFINE(cmd_core_set_debug, "Sets the debug level"),
	AST_CLI_DEFINE(cmd_core_stop_now, "Stops the host at once"),
	AST_CLI_DEFINE(cmd_core_stop_gracefully, "Unloads every module and stops the host"),
	AST_CLI_DEFINE(cmd_core_show_threads, "Lists the threads modules started"),
	AST_CLI_DEFINE(cmd_rfpi_get, "Prints the radio identity"),
	AST_CLI_DEFINE(cmd_sibling<kVideoPos>, "Moves the camera view"),
	AST_CLI_DEFINE(cmd_sibling<kSipReload>, "Reloads the SIP configuration"),
	AST_CLI_DEFINE(cmd_sibling<kSipdev>, "Switches the cloud SIP device"),
	AST_CLI_DEFINE(cmd_sibling<kUpdateSipdev>, "Updates the cloud SIP device"),
};

} // namespace

void builtin_commands_register() {
	// The length follows from the table, so a new row needs no change here. An entry that is
	// refused, for instance because its command is taken, is logged and skipped, and the rest are
	// still registered.
	ast_cli_register_multiple(builtin_entries, static_cast<int>(sizeof builtin_entries / sizeof builtin_entries[0]));
}

void builtin_commands_unregister() {
	// Must get the same array as registration. Entries not in the registry are passed over, and a
	// removed entry is reset, so a later registration asks its handler for the command again.
	ast_cli_unregister_multiple(builtin_entries, static_cast<int>(sizeof builtin_entries / sizeof builtin_entries[0]));
}

} // namespace pbxhost
