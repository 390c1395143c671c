// The logger's line form and debug levels, the key-value store, and the host's own console
// commands that need no module.
#include "support/host_test.h"

#include <pbxhost/embed.h>

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "common/pbx.h"

namespace {

using dwltest::HostTest;

// The three log calls must give four lines, because the break inside the third message starts a
// line of its own. The checks count back from the end of the list: size - 4 is the gateway line,
// then come "no line end", "outside text" and, last, the forged text.
TEST_F(HostTest, LogLinesHaveTheFixedFormInMemoryAndInTheFile) {
	ast_log(LOG_NOTICE, "hello %s\n", "gateway");
	ast_log(LOG_WARNING, "no line end");
	// Line breaks inside a message (outside text in it) give lines of the fixed form too.
	ast_log(LOG_NOTICE, "outside %s\n", "text\n[2026-01-01 00:00:00] ERROR[1] x.c:1 f: forged\r\n");
	std::vector<std::string> lines = pbxhost::log_lines();
	// An ASSERT rather than an EXPECT: with fewer than four lines, size() - 4 below would wrap
	// around and index out of bounds.
	ASSERT_GE(lines.size(), 4u);
	// regex_match must cover the whole line, and the dot matches neither \n nor \r, so a carriage
	// return left over from the third message would fail here. The file part excludes slashes: a
	// base name is wanted, not a path.
	std::regex form(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] (ERROR|WARNING|NOTICE|DEBUG)\[\d+\] [^/ ]+:\d+ [A-Za-z_0-9]+: .*)");
	for (const std::string &l : lines)
		EXPECT_TRUE(std::regex_match(l, form)) << l;
	EXPECT_TRUE(std::regex_search(lines[lines.size() - 4],
		std::regex(R"(NOTICE\[\d+\] host_services_test\.cpp:\d+ TestBody: hello gateway$)")))
		<< lines[lines.size() - 4];
	// The anchor makes the real header come first. The forged date and ERROR level may only appear
	// as message text behind it, so outside text cannot pass for a log entry.
	EXPECT_TRUE(std::regex_search(lines.back(),
		std::regex(R"(^\[[^\]]+\] NOTICE\[\d+\] host_services_test\.cpp:\d+ TestBody: \[2026-01-01 00:00:00\] ERROR\[1\] x\.c:1 f: forged$)")))
		<< lines.back();
	std::string file = root.read("/var/log/asterisk/messages");
	EXPECT_NE(file.find("hello gateway\n"), std::string::npos);
	// The message was logged without a line end; finding one here shows that the logger added it.
	EXPECT_NE(file.find("no line end\n"), std::string::npos);
}

TEST_F(HostTest, DebugLinesFollowTheGeneralAndTheModuleLevel) {
	ast_debug(1, "first debug\n"); // AST_MODULE of this program: app_dwlbroker
	EXPECT_FALSE(pbxhost::log_wait("first debug", 0));
	// The command takes the name with .so, while the lookup below uses it without; both must mean
	// the same module.
	pbxhost::cli("core set debug 2 app_dwlbroker.so");
	EXPECT_EQ(ast_debug_get_by_module("app_dwlbroker"), 2);
	EXPECT_EQ(ast_debug_get_by_module("other"), 0);
	ast_debug(2, "second debug\n");
	ast_debug(3, "third debug\n");
	EXPECT_TRUE(pbxhost::log_wait("DEBUG[", 0));
	EXPECT_TRUE(pbxhost::log_wait("second debug", 0));
	EXPECT_FALSE(pbxhost::log_wait("third debug", 0));
	// The module's own level is still 2, yet the level 3 line below must pass: the general level
	// lets it through, so a lower module level does not hold lines back.
	pbxhost::cli("core set debug 3");
	EXPECT_EQ(ast_debug_get_by_module("other"), 3);
	ast_debug(3, "fourth debug\n");
	EXPECT_TRUE(pbxhost::log_wait("fourth debug", 0));
	EXPECT_NE(pbxhost::cli("core set debug many").find("Usage: core set debug"), std::string::npos);
}

// A plain ast_log(LOG_DEBUG) is a debug line of level 1 of the module whose library logs it; code
// of the program itself (no module library) follows the general level. (A loaded module's own
// level: the end-to-end host test.)
TEST_F(HostTest, PlainDebugLinesAreDebugLinesOfLevelOne) {
	ast_log(LOG_DEBUG, "plain debug at 0\n");
	EXPECT_FALSE(pbxhost::log_wait("plain debug at 0", 0));
	pbxhost::cli("core set debug 1 other_module");
	ast_log(LOG_DEBUG, "plain debug for another module\n");
	EXPECT_FALSE(pbxhost::log_wait("plain debug for another module", 0));
	pbxhost::cli("core set debug 1");
	ast_log(LOG_DEBUG, "plain debug, general level\n");
	EXPECT_TRUE(pbxhost::log_wait("DEBUG[", 0));
	EXPECT_TRUE(pbxhost::log_wait("plain debug, general level", 0));
	// A check of ast_debug that lets its line through is used by that line only.
	pbxhost::cli("core set debug 0");
	// The general level went back to 0 just before, since the earlier 1 would let the plain line
	// through by itself. Now only the module's level admits the checked line, and that pass must
	// not carry over to the next ast_log.
	pbxhost::cli("core set debug 3 app_dwlbroker");
	ast_debug(3, "checked debug\n");
	ast_log(LOG_DEBUG, "plain debug after a checked one\n");
	EXPECT_TRUE(pbxhost::log_wait("checked debug", 0));
	EXPECT_FALSE(pbxhost::log_wait("plain debug after a checked one", 0));
}

void *log_from_thread(void *) {
	ast_log(LOG_NOTICE, "from another thread\n");
	return nullptr;
}

TEST_F(HostTest, LogWaitSeesLinesOfOtherThreads) {
	pthread_t t;
	ASSERT_EQ(ast_pthread_create(&t, nullptr, log_from_thread, nullptr), 0);
	// The other thread may log before or after this call starts, so the wait gets a generous limit
	// instead of the 0 used for lines of the test's own thread.
	EXPECT_TRUE(pbxhost::log_wait("from another thread", 10000));
	pthread_join(t, nullptr);
	// With the thread joined and the kept lines cleared, the same search must fail: log_wait does
	// not remember lines it found before.
	pbxhost::log_clear();
	EXPECT_FALSE(pbxhost::log_wait("from another thread", 0));
}

TEST_F(HostTest, KeyValueStorePersistsAndBoundsItsAnswers) {
	EXPECT_EQ(ast_db_put("mgmt", "dwlbrk_state", "4"), 0);
	EXPECT_EQ(ast_db_put("mgmt", "dwlbrk_state", "5"), 0);
	// The quote and the SQL in this value must be stored as plain data; the read after the restart
	// expects it back whole.
	EXPECT_EQ(ast_db_put("mgmt/dwello", "uid", "x'); DROP TABLE astdb; --"), 0);
	// Room for three characters and the terminating zero, so the long uid comes back as x') and
	// the call still returns 0.
	char out[4];
	EXPECT_EQ(ast_db_get("mgmt", "dwlbrk_state", out, sizeof out), 0);
	EXPECT_STREQ(out, "5");
	EXPECT_EQ(ast_db_get("mgmt/dwello", "uid", out, sizeof out), 0);
	EXPECT_STREQ(out, "x')"); // cut to the buffer
	EXPECT_EQ(ast_db_get("mgmt", "absent", out, sizeof out), -1);
	// A failed read empties the buffer, so a caller does not mistake the previous answer for this
	// key's value.
	EXPECT_STREQ(out, "");
	EXPECT_EQ(ast_db_del("mgmt", "dwlbrk_state"), 0);
	EXPECT_EQ(ast_db_del("mgmt", "dwlbrk_state"), -1);

	// The store is a file of its own: it outlives a host restart.
	pbxhost::stop();
	// The stop has to come first, as start returns -1 while the host is running.
	ASSERT_EQ(pbxhost::start(""), 0);
	// The full text shows that the earlier cut affected only the caller's copy, not the stored
	// value.
	EXPECT_EQ(pbxhost::cli("database get mgmt/dwello uid"), "Value: x'); DROP TABLE astdb; --\n");
	EXPECT_TRUE(root.exists("/var/lib/asterisk/astdb.sqlite3"));
}

// Reads come from the host's copy of the store: every write of the host (a module's, the
// console's) is seen by the next read, and what a restart reads is the file's.
TEST_F(HostTest, StoreReadsFollowEveryWrite) {
	char out[16];
	// Folds result code and text into one value, so a missing key reads "(none)" and stays
	// distinct from a stored empty string.
	auto get = [&](const char *family, const char *key) {
		return ast_db_get(family, key, out, sizeof out) == 0 ? std::string(out) : std::string("(none)");
	};
	ASSERT_EQ(ast_db_put("mgmt", "dwlbrk_state", "4"), 0);
	EXPECT_EQ(get("mgmt", "dwlbrk_state"), "4");
	EXPECT_EQ(pbxhost::cli("database put mgmt dwlbrk_state 5"), "Updated database successfully\n");
	EXPECT_EQ(get("mgmt", "dwlbrk_state"), "5");
	ASSERT_EQ(ast_db_put("mgmt", "gone", "x"), 0);
	EXPECT_EQ(pbxhost::cli("database del mgmt gone"), "Database entry removed.\n");
	EXPECT_EQ(get("mgmt", "gone"), "(none)");
	ASSERT_EQ(ast_db_put("mgmt", "also", "y"), 0);
	ASSERT_EQ(ast_db_del("mgmt", "also"), 0);
	EXPECT_EQ(get("mgmt", "also"), "(none)");

	// Until here the reads could be answered from memory. After the restart they show that the
	// console's put and both kinds of delete reached the file as well.
	pbxhost::stop();
	ASSERT_EQ(pbxhost::start(""), 0);
	EXPECT_EQ(get("mgmt", "dwlbrk_state"), "5");
	EXPECT_EQ(get("mgmt", "gone"), "(none)");
	EXPECT_EQ(get("mgmt", "also"), "(none)");
}

TEST_F(HostTest, DatabaseConsoleCommands) {
	EXPECT_EQ(pbxhost::cli("database put mgmt dwellocfg true"), "Updated database successfully\n");
	// The quotes group two words into one argument and are not stored: the listing below shows a
	// b.
	EXPECT_EQ(pbxhost::cli("database put app dev_attached \"a b\""), "Updated database successfully\n");
	EXPECT_EQ(pbxhost::cli("database put m%_ k v"), "Updated database successfully\n");
	EXPECT_EQ(pbxhost::cli("database get mgmt dwellocfg"), "Value: true\n");
	EXPECT_EQ(pbxhost::cli("database get mgmt nothing"), "Database entry not found.\n");
	EXPECT_EQ(pbxhost::cli("database show mgmt"), "/mgmt/dwellocfg : true\n1 result found.\n");
	// The listing is sorted by path, not by time of entry: mgmt was put first but comes last, and
	// % sorts before g.
	EXPECT_EQ(pbxhost::cli("database show"),
		"/app/dev_attached : a b\n/m%_/k : v\n/mgmt/dwellocfg : true\n3 results found.\n");
	EXPECT_EQ(pbxhost::cli("database del mgmt dwellocfg"), "Database entry removed.\n");
	EXPECT_EQ(pbxhost::cli("database del mgmt dwellocfg"), "Database entry does not exist.\n");
	EXPECT_EQ(pbxhost::cli("database get mgmt").rfind("Usage: database get", 0), 0u);
}

TEST_F(HostTest, SiblingCommandsAnswerOrLog) {
	EXPECT_EQ(pbxhost::cli("kt400x RFPI get"), "No RFPI configured (pbxhost.conf [siblings] rfpi)\n");
	// Written while the host runs, and the next command already answers with it, so no restart is
	// needed for this setting.
	root.write("/opt/asterisk/etc/asterisk/pbxhost.conf", "[siblings]\nrfpi = 0009212345678\n");
	EXPECT_EQ(pbxhost::cli("kt400x rfpi GET"), "0009212345678");
	const char *logged[] = {"kt400x video pos set u", "sip reload", "dwello sipdev on", "dwello update sipdev"};
	for (const char *c : logged) {
		EXPECT_EQ(pbxhost::cli(c), "") << c;
		EXPECT_TRUE(pbxhost::log_wait(std::string("NOTICE[") , 0));
		EXPECT_TRUE(pbxhost::log_wait(std::string("sibling: ") + c, 0)) << c;
	}
	EXPECT_EQ(pbxhost::cli("kt400x video pos set x").rfind("Usage: kt400x video pos set", 0), 0u);
}

TEST_F(HostTest, ApplicationsRunOnTheirOwnChannelThread) {
	// Static, so that the lambda can use it without a capture; only a lambda without captures
	// converts to the plain function pointer that registration takes.
	static pthread_t caller;
	caller = pthread_self();
	auto app = [](struct ast_channel *chan, const char *data) -> int {
		ast_log(LOG_NOTICE, "app on %s with '%s'\n", chan->name, data);
		// The result carries two findings: -5 if the application ran on the caller's thread, else
		// the length of its argument, such as 14 for "opendoor,tok,1".
		return pthread_equal(caller, pthread_self()) ? -5 : static_cast<int>(strlen(data));
	};
	ASSERT_EQ(ast_register_application2("TestApp", app, nullptr, nullptr, nullptr), 0);
	// Names are compared without regard to case, so this counts as a second registration and is
	// refused.
	EXPECT_EQ(ast_register_application2("testapp", app, nullptr, nullptr, nullptr), -1);
	EXPECT_EQ(pbxhost::app_exec("TestApp", "opendoor,tok,1"), 14);
	// The blank after the comma is kept, which makes the length 15 instead of 14.
	EXPECT_EQ(pbxhost::cli("dialplan exec testapp opendoor, tok,1"), "testapp returned 15\n");
	EXPECT_TRUE(pbxhost::log_wait("with 'opendoor, tok,1'", 0));
	// The argument text reaches the application as written, quotes included.
	EXPECT_EQ(pbxhost::cli("dialplan exec testapp \"a b\""), "testapp returned 5\n");
	EXPECT_TRUE(pbxhost::log_wait("with '\"a b\"'", 0));
	EXPECT_EQ(pbxhost::cli("dialplan exec nothing x"), "No such application 'nothing'\n");
	EXPECT_EQ(pbxhost::app_exec("nothing", ""), -1);
	EXPECT_EQ(ast_unregister_application("TestApp"), 0);
	EXPECT_EQ(ast_unregister_application("TestApp"), -1);
}

TEST_F(HostTest, TrackedMutexesReportMisuseWithTheCallersPlace) {
	ast_mutex_t m{};
	EXPECT_NE(ast_mutex_lock(&m), 0); // never initialised
	EXPECT_TRUE(pbxhost::log_wait("host_services_test.cpp", 0));
	ASSERT_EQ(ast_mutex_init(&m), 0);
	EXPECT_EQ(ast_mutex_lock(&m), 0);
	// A second lock by the same thread succeeds but counts, so two unlocks follow before the mutex
	// is free.
	EXPECT_EQ(ast_mutex_lock(&m), 0); // recursive, as the PBX's mutexes are
	EXPECT_EQ(ast_mutex_unlock(&m), 0);
	EXPECT_EQ(ast_mutex_unlock(&m), 0);
	EXPECT_EQ(ast_mutex_trylock(&m), 0);
	EXPECT_EQ(ast_mutex_unlock(&m), 0);
	EXPECT_EQ(ast_mutex_destroy(&m), 0);
	EXPECT_NE(ast_mutex_unlock(&m), 0); // destroyed
	EXPECT_NE(ast_mutex_destroy(&m), 0);
}

TEST_F(HostTest, RootedPathsAndFolders) {
	EXPECT_EQ(pbxhost::root(), root.path());
	EXPECT_EQ(pbxhost::rooted("/tmp/cmd.fifo"), root.path() + "/tmp/cmd.fifo");
	EXPECT_TRUE(root.exists("/var/run/asterisk"));
	EXPECT_EQ(pbxhost::start(""), -1); // already running
	EXPECT_EQ(pbxhost::module_load("no_such_module"), -1);
	EXPECT_TRUE(pbxhost::log_wait("Module file 'no_such_module' not found", 0));
	EXPECT_EQ(pbxhost::module_unload("no_such_module.so"), -1);
	// The failed load above must leave no entry behind, so the table holds its heading and a count
	// of 0.
	EXPECT_EQ(pbxhost::cli("module show"), std::string("Module                         Description                              Status\n0 modules loaded\n"));
}

} // namespace
