// CLI registration and matching: the handler protocol, words without case, "{a|b}"
// alternatives, trailing arguments, usage on a short or unknown sub-command.
#include "support/host_test.h"

#include <pbxhost/embed.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/pbx.h"

namespace {

// What the last handler call saw.
struct Seen {
	std::string entry;
	// Copied into strings, so the tests can look at the words after the command has returned.
	std::vector<std::string> argv;
	int init_calls = 0;
	int cmd = 0; // the code of the last run
	// Turns false at the first init call that brings arguments and stays false until SetUp resets
	// seen.
	bool init_args_null = true;
} seen;

// The shared body of the three handlers below. A handler gets no data of its own from the core, so
// each passes its command and usage along with the core's arguments. CLI_INIT fills in the entry,
// CLI_GENERATE offers no completions, and other codes count as a run, which is recorded in seen
// before the result is chosen.
char *record(ast_cli_entry *e, int cmd, ast_cli_args *a, const char *command, const char *usage) {
	if (cmd == CLI_INIT) {
		++seen.init_calls;
		seen.init_args_null = seen.init_args_null && a == nullptr;
		e->command = const_cast<char *>(command);
		e->usage = usage;
		return nullptr;
	}
	if (cmd == CLI_GENERATE)
		return nullptr;
	seen.entry = command;
	seen.cmd = cmd;
	seen.argv.assign(a->argv, a->argv + a->argc);
	// A last word "bad" or "fail" picks the result, from four words on: "dwlbroker set ca x bad"
	// has five. The run is already in seen by then, so the tests can check the words of a refused
	// call too.
	if (a->argc > 3 && std::string(a->argv[a->argc - 1]) == "bad")
		return CLI_SHOWUSAGE;
	if (a->argc > 3 && std::string(a->argv[a->argc - 1]) == "fail")
		return CLI_FAILURE;
	// The tests look for "ran " in the output as proof that the handler's text reached the caller.
	ast_cli(a->fd, "ran %s with %d words\n", command, a->argc);
	return CLI_SUCCESS;
}

char *func_handler(ast_cli_entry *e, int cmd, ast_cli_args *a) {
	return record(e, cmd, a, "dwlbroker {relogin|doorlist|updimagelist|testca}", "Usage: dwlbroker relogin|doorlist|updimagelist|testca\n");
}
char *show_handler(ast_cli_entry *e, int cmd, ast_cli_args *a) {
	return record(e, cmd, a, "dwlbroker show {state|taskq|quverr|dwlerr|doors}", "Usage: dwlbroker show state|taskq|quverr|dwlerr|doors\n");
}
char *set_handler(ast_cli_entry *e, int cmd, ast_cli_args *a) {
	return record(e, cmd, a, "dwlbroker set {ca|logfilesize}", "Usage: dwlbroker set ca CA|logfilesize size\n");
}

// Tests address the entries by position: 1 is the show command. The table cannot be const, since
// the init call writes command and usage into it.
ast_cli_entry entries[] = {
	AST_CLI_DEFINE(func_handler, "control"),
	AST_CLI_DEFINE(show_handler, "show"),
	AST_CLI_DEFINE(set_handler, "set"),
};

class CliTest : public dwltest::HostTest {
protected:
	void SetUp() override {
		HostTest::SetUp();
		// Has to come before registering, which makes the init calls: a later reset would wipe
		// their count, and without one it would add up over the tests.
		seen = Seen{};
		ASSERT_EQ(ast_cli_register_multiple(entries, 3), 0);
	}
	void TearDown() override {
		// Expects the three entries to be registered, so a test that takes one out puts it back
		// before it ends.
		ast_cli_unregister_multiple(entries, 3);
		HostTest::TearDown();
	}
};

TEST_F(CliTest, InitCallSetsCommandAndUsage) {
	// One init call for each of the three entries.
	EXPECT_EQ(seen.init_calls, 3);
	EXPECT_TRUE(seen.init_args_null);
	EXPECT_STREQ(entries[1].command, "dwlbroker show {state|taskq|quverr|dwlerr|doors}");
	EXPECT_NE(entries[1].usage, nullptr);
	EXPECT_EQ(ast_cli_register_multiple(entries, 1), -1); // already there
}

TEST_F(CliTest, MatchesWordsAlternativesAndTrailingArguments) {
	struct Case {
		const char *line;
		const char *entry;
		std::vector<std::string> argv;
	};
	// Matching ignores case, but argv keeps the words as typed. Runs of blanks separate words and
	// vanish at both ends, while quotes keep "/etc/ca/with blank.pem" one word. Words beyond the
	// command are handed on: "dwlbroker set logfilesize 64k more" matches with three words and
	// arrives with five.
	const Case cases[] = {
		{"dwlbroker relogin", "dwlbroker {relogin|doorlist|updimagelist|testca}", {"dwlbroker", "relogin"}},
		{"DWLBROKER TestCA", "dwlbroker {relogin|doorlist|updimagelist|testca}", {"DWLBROKER", "TestCA"}},
		{"dwlbroker show STATE", "dwlbroker show {state|taskq|quverr|dwlerr|doors}", {"dwlbroker", "show", "STATE"}},
		{"  dwlbroker   set ca   /etc/ca/x.pem ", "dwlbroker set {ca|logfilesize}", {"dwlbroker", "set", "ca", "/etc/ca/x.pem"}},
		{"dwlbroker set ca \"/etc/ca/with blank.pem\"", "dwlbroker set {ca|logfilesize}", {"dwlbroker", "set", "ca", "/etc/ca/with blank.pem"}},
		{"dwlbroker set logfilesize 64k more", "dwlbroker set {ca|logfilesize}", {"dwlbroker", "set", "logfilesize", "64k", "more"}},
	};
	for (const Case &c : cases) {
		// Without this, a line that reached no handler could pass on the entry left by the case
		// before.
		seen.entry.clear();
		std::string out = pbxhost::cli(c.line);
		EXPECT_EQ(seen.entry, c.entry) << c.line;
		EXPECT_EQ(seen.argv, c.argv) << c.line;
		EXPECT_NE(out.find("ran "), std::string::npos) << c.line << ": " << out;
	}
}

TEST_F(CliTest, ShortOrUnknownSubCommandShowsTheUsage) {
	// Each pair is a line and the start of its output. A line that matches no entry in full gets
	// the usage of a related one: "dwlbroker show nothing" that of the show entry, "dwlbroker
	// bogus" that of the relogin entry.
	const std::pair<const char *, const char *> cases[] = {
		{"dwlbroker show", "Usage: dwlbroker show state"},
		{"dwlbroker show nothing", "Usage: dwlbroker show state"},
		{"dwlbroker", "Usage: dwlbroker relogin"},
		{"dwlbroker bogus", "Usage: dwlbroker relogin"},
		{"dwlbroker set ca x bad", "Usage: dwlbroker set ca CA"}, // the handler's CLI_SHOWUSAGE
	};
	for (const auto &c : cases) {
		std::string out = pbxhost::cli(c.first);
		// rfind with position 0 looks at the start of the text alone, so this is a "starts with"
		// test.
		EXPECT_EQ(out.rfind(c.second, 0), 0u) << c.first << ": " << out;
	}
	EXPECT_EQ(seen.argv.size(), 5u); // only the last case reached a handler
}

TEST_F(CliTest, UnknownCommandsAndFailuresAreNamed) {
	EXPECT_EQ(pbxhost::cli("no such thing"),
		"No such command 'no such thing' (type 'core show help no such thing' for other possible commands)\n");
	// The trailing "fail" makes record() return CLI_FAILURE, and the core words the message from
	// the line as typed.
	EXPECT_EQ(pbxhost::cli("dwlbroker set ca x fail"), "Command 'dwlbroker set ca x fail' failed.\n");
	EXPECT_EQ(pbxhost::cli(""), "");
}

// As in the PBX the core keeps its own copy of the command in the entry, with its words, and
// gives it back at unregistering, which resets the entry; a run is CLI_HANDLER.
TEST_F(CliTest, RegistrationWritesIntoTheEntryAndUnregisteringResetsIt) {
	ast_cli_entry &e = entries[1];
	ASSERT_NE(e.command, nullptr);
	EXPECT_STREQ(e._full_cmd, "dwlbroker show {state|taskq|quverr|dwlerr|doors}");
	EXPECT_EQ(e.cmdlen, static_cast<int>(strlen(e._full_cmd)));
	// "dwlbroker", "show" and the group in braces, which counts as one word however many
	// alternatives it has.
	EXPECT_EQ(e.args, 3);
	pbxhost::cli("dwlbroker show taskq");
	EXPECT_EQ(seen.cmd, CLI_HANDLER);
	// Back to 0 after the run; while a handler runs it is 1, as AnEntryInUseStaysRegistered shows.
	EXPECT_EQ(e.inuse, 0);

	ASSERT_EQ(ast_cli_unregister_multiple(&e, 1), 0);
	EXPECT_EQ(e.command, nullptr);
	EXPECT_EQ(e._full_cmd, nullptr);
	EXPECT_EQ(e.usage, nullptr);
	EXPECT_EQ(e.args, 0);
	// The table is static and writable: registering again asks the handler again.
	int before = seen.init_calls;
	// Also needed for TearDown, which unregisters the three entries together.
	ASSERT_EQ(ast_cli_register_multiple(&e, 1), 0);
	EXPECT_EQ(seen.init_calls, before + 1);
	EXPECT_STREQ(e.command, "dwlbroker show {state|taskq|quverr|dwlerr|doors}");
}

// An entry whose handler runs (the handler itself unregistering it, here) stays registered,
// with a warning, and the call says 0 all the same.
TEST_F(CliTest, AnEntryInUseStaysRegistered) {
	// Static, because the core works with the entry itself for as long as it is registered. The
	// lambda captures nothing, so it can serve as a plain function pointer.
	static ast_cli_entry self_removing[] = {AST_CLI_DEFINE(
		[](ast_cli_entry *e, int cmd, ast_cli_args *a) -> char * {
			if (cmd == CLI_INIT) {
				e->command = const_cast<char *>("selfremove now");
				e->usage = "Usage: selfremove now\n";
				return nullptr;
			}
			if (cmd == CLI_GENERATE)
				return nullptr;
			// The running call itself holds the entry, so inuse is 1 and the unregistering removes
			// nothing although it returns 0.
			ast_cli(a->fd, "unregister: %d, in use: %d\n", ast_cli_unregister_multiple(e, 1), e->inuse);
			return CLI_SUCCESS;
		},
		"removes itself")};
	ASSERT_EQ(ast_cli_register_multiple(self_removing, 1), 0);
	EXPECT_EQ(pbxhost::cli("selfremove now"), "unregister: 0, in use: 1\n");
	EXPECT_TRUE(pbxhost::log_wait("Can't remove command 'selfremove now': it is in use", 0));
	EXPECT_EQ(pbxhost::cli("selfremove now"), "unregister: 0, in use: 1\n"); // still there
	EXPECT_EQ(self_removing[0].inuse, 0);
	// Works now that no handler is running: inuse has dropped to 0, and the next call finds no
	// such command.
	ASSERT_EQ(ast_cli_unregister_multiple(self_removing, 1), 0);
	EXPECT_EQ(pbxhost::cli("selfremove now").rfind("No such command", 0), 0u);
}

TEST_F(CliTest, UnregisteredEntriesNoLongerMatch) {
	ASSERT_EQ(ast_cli_unregister_multiple(entries + 1, 1), 0);
	// With the show entry gone the line is no longer a command, and the usage of the remaining
	// relogin entry answers it.
	EXPECT_EQ(pbxhost::cli("dwlbroker show state").rfind("Usage: dwlbroker relogin", 0), 0u);
	EXPECT_EQ(ast_cli_register_multiple(entries + 1, 1), 0);
	pbxhost::cli("dwlbroker show state");
	EXPECT_EQ(seen.entry, "dwlbroker show {state|taskq|quverr|dwlerr|doors}");
}

TEST_F(CliTest, HelpListsCommandsByPrefix) {
	std::string out = pbxhost::cli("core show help dwlbroker");
	EXPECT_NE(out.find("dwlbroker show {state|taskq|quverr|dwlerr|doors}"), std::string::npos) << out;
	// The help is filtered by the given word, so commands that begin otherwise must be missing.
	EXPECT_EQ(out.find("database"), std::string::npos) << out;
}

} // namespace
