// The one shape of the module's CLI entries "dwlbroker ...": a command is its leading words
// and a table of last words, each with what it runs. The entry's command text, its usage and
// the handler's steps (the call admitted, the words checked, the word looked up without case)
// all come from that table, so a new word is a row and its function.
#pragma once

#include <cstddef>
#include <string>

struct ast_cli_entry;
struct ast_cli_args;

struct CliWord {
	const char *word;
	// The word with its argument as the usage shows it ("ca CA"); null: the word alone.
	const char *usage;
	// Runs the word on the console fd with the word after it (null when there is none); a CLI
	// result (CLI_SUCCESS, CLI_SHOWUSAGE).
	char *(*run)(int fd, const char *value);
};

class CliCommand {
public:
	template <size_t N>
	CliCommand(const char *prefix, const CliWord (&words)[N]) : CliCommand(prefix, words, N) {}

	// "dwlbroker show {state|taskq|...}": the entry's command text.
	const char *command() const { return command_.c_str(); }
	// "Usage: dwlbroker show state|taskq|...\n".
	const char *usage() const { return usage_.c_str(); }
	// The handler of the entry: CLI_INIT sets the texts, CLI_GENERATE completes nothing; a call
	// runs its word once it is admitted (see CommandCall), the usage for anything else.
	char *handle(struct ast_cli_entry *e, int cmd, struct ast_cli_args *a) const;

private:
	CliCommand(const char *prefix, const CliWord *words, size_t count);

	std::string prefix_;
	size_t prefixWords_;
	const CliWord *words_;
	size_t count_;
	std::string command_;
	std::string usage_;
};

// The module's three entries: "dwlbroker {relogin|...}", "dwlbroker show ...", "dwlbroker set ...".
extern const CliCommand kCliControl;
extern const CliCommand kCliShow;
extern const CliCommand kCliSet;
