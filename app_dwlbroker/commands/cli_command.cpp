// The one shape of the module's CLI entries.
#include "commands/cli_command.h"

#include "commands/commands.h"

#include <strings.h>

#include "common/pbx.h"

// Turns a table of words into one CLI entry: the constructor builds the command pattern and usage
// text once, handle gives them to the host at CLI_INIT, and a later call runs the table entry
// whose word matches, ignoring case.
CliCommand::CliCommand(const char *prefix, const CliWord *words, size_t count)
	: prefix_(prefix), prefixWords_(1), words_(words), count_(count) {
	for (char c : prefix_)
		prefixWords_ += c == ' ';
	std::string list;
	std::string usage;
	for (size_t i = 0; i < count; i++) {
		const char *sep = i ? "|" : "";
		list = list + sep + words[i].word;
		usage = usage + sep + (words[i].usage ? words[i].usage : words[i].word);
	}
	command_ = prefix_ + " {" + list + "}";
	usage_ = "Usage: " + prefix_ + " " + usage + "\n";
}

char *CliCommand::handle(struct ast_cli_entry *e, int cmd, struct ast_cli_args *a) const {
	if (cmd == CLI_INIT) {
		e->command = const_cast<char *>(command());
		e->usage = usage();
		return nullptr;
	}
	if (cmd == CLI_GENERATE)
		return nullptr;
	// Registration and completion have returned by now, so only a real run needs admission; call
	// lives until the chosen run returns.
	CommandCall call;
	if (!call.admitted()) {
		ast_cli(a->fd, "dwlbroker: %s; the command is not run\n", call.why());
		return CLI_SUCCESS;
	}
	if (a->argc < static_cast<int>(prefixWords_) + 1)
		return CLI_SHOWUSAGE;
	// The leading words after the first, as the host matched them.
	size_t at = prefix_.find(' ');
	// For the prefix "a b c", at is 1 and next 3, giving "b"; the last round finds no space and
	// takes the rest, "c".
	for (size_t i = 1; i < prefixWords_; i++) {
		size_t next = prefix_.find(' ', at + 1);
		std::string leading = prefix_.substr(at + 1, next == std::string::npos ? next : next - at - 1);
		if (strcasecmp(a->argv[i], leading.c_str()) != 0)
			return CLI_SHOWUSAGE;
		at = next;
	}
	const char *word = a->argv[prefixWords_];
	// Null when nothing follows the word; arguments after the value are ignored.
	const char *value = a->argc > static_cast<int>(prefixWords_) + 1 ? a->argv[prefixWords_ + 1] : nullptr;
	for (size_t i = 0; i < count_; i++)
		if (strcasecmp(word, words_[i].word) == 0)
			return words_[i].run(a->fd, value);
	return CLI_SHOWUSAGE;
}
