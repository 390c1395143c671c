// Registration of the application and the CLI entries when a name is already taken by
// someone else: nothing of the module stays registered, and the other's entry stays as it was.
#include "support/host_test.h"

#include "commands/cli_command.h"
#include "commands/commands.h"
#include "diagnostics/trace.h"
#include "module/module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "common/pbx.h"

namespace {

class Registration : public dwltest::HostTest {};

int foreignApp(struct ast_channel *, const char *) { return 7; }

char *foreignShow(struct ast_cli_entry *e, int cmd, struct ast_cli_args *a) {
	if (cmd == CLI_INIT) {
		// The module's own command text: the other's entry takes exactly that name.
		e->command = const_cast<char *>(kCliShow.command());
		e->usage = "foreign\n";
		return nullptr;
	}
	if (cmd == CLI_GENERATE)
		return nullptr;
	ast_cli(a->fd, "foreign show\n");
	return CLI_SUCCESS;
}

struct ast_cli_entry foreign_cli[] = {AST_CLI_DEFINE(foreignShow, "someone else's show")};

TEST_F(Registration, TheApplicationTellsAnInstallerWhatItDoes) {
	ASSERT_EQ(_dwlBrokerCommandsRegister(), 0);
	std::string info = pbxhost::cli("core show application dwellobroker");
	for (const char *part : {"[Synopsis]\nBrokers the gateway's door, light, camera and picture calls with the QUV cloud service\n",
		     "[Description]\n  dwellobroker(FUNCTION,ARGUMENT,THIRD)\n", "  opendoor ", "  checkcalltype ", "  endcall "})
		EXPECT_NE(info.find(part), std::string::npos) << part << "\n" << info;
	EXPECT_EQ(info.find("Not available\n\n[Syntax]"), std::string::npos) << info;
	_dwlBrokerCommandsUnregister();
}

TEST_F(Registration, ATakenApplicationNameLeavesNothingOfTheModule) {
	ASSERT_EQ(ast_register_application2("dwellobroker", foreignApp, nullptr, nullptr, nullptr), 0);
	EXPECT_EQ(_dwlBrokerCommandsRegister(), -1);
	EXPECT_TRUE(logged("cannot register the dialplan application dwellobroker"));
	EXPECT_NE(pbxhost::cli("dwlbroker relogin").find("No such command"), std::string::npos);
	_dwlBrokerCommandsUnregister();
	EXPECT_EQ(pbxhost::app_exec("dwellobroker", "opendoor,t,x"), 7) << "the other's application stays";
	ast_unregister_application("dwellobroker");
}

TEST_F(Registration, ATakenCliCommandLeavesNothingOfTheModule) {
	ASSERT_EQ(ast_cli_register_multiple(foreign_cli, 1), 0);
	EXPECT_EQ(_dwlBrokerCommandsRegister(), -1);
	EXPECT_TRUE(logged("cannot register the dwlbroker CLI commands"));
	EXPECT_EQ(pbxhost::app_exec("dwellobroker", "endcall,x,x"), -1) << "the application went again";
	EXPECT_NE(pbxhost::cli("dwlbroker relogin").find("No such command"), std::string::npos);
	EXPECT_NE(pbxhost::cli("dwlbroker set ca /x").find("No such command"), std::string::npos);
	EXPECT_EQ(pbxhost::cli("dwlbroker show state"), "foreign show\n") << "the other's command stays";
	_dwlBrokerCommandsUnregister();
	EXPECT_EQ(pbxhost::cli("dwlbroker show state"), "foreign show\n");
	ast_cli_unregister_multiple(foreign_cli, 1);

	// Once the name is free again the commands register.
	ASSERT_EQ(_dwlBrokerCommandsRegister(), 0);
	EXPECT_EQ(pbxhost::app_exec("dwellobroker", "endcall,x,x"), 0);
	_dwlBrokerCommandsUnregister();
}

} // namespace

namespace {

// Channel and CLI threads that call the commands while the module reloads: the record they
// read is not re-read under them (ThreadSanitizer would see it), and every call returns.
TEST_F(Registration, CallsDuringAReloadAreHeldOff) {
	writeConfig("[cloud]\nenable = yes\nsrv_url = https://127.0.0.1:9/quv/v1\nuid = 0009212345\nphase = 4\n"
		    "valtm = 5\nmgr_secret = pondwake\n");
	ASSERT_EQ(load_module(), 0);
	std::atomic<bool> done{false};
	std::atomic<int> calls{0};
	auto caller = [&](const char *what) {
		while (!done) {
			if (std::string(what) == "app")
				EXPECT_EQ(pbxhost::app_exec("dwellobroker", calls % 2 ? "checkcalltype,5,x" : "relogin,x,x"), 0);
			else
				pbxhost::cli(calls % 2 ? "dwlbroker show doors" : "dwlbroker testca");
			calls++;
		}
	};
	std::thread channel(caller, "app");
	std::thread console(caller, "cli");
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(reload(), 0);
	done = true;
	channel.join();
	console.join();
	EXPECT_GT(calls.load(), 0);
	EXPECT_EQ(unload_module(), 0);
}

} // namespace

namespace {

// A call that arrives while the module reloads waits for the reload to end and is then carried
// out: a console command and a dialplan function held by the reload's pause.
TEST_F(Registration, ACallDuringAReloadWaitsAndIsCarriedOut) {
	ASSERT_EQ(_dwlBrokerCommandsRegister(), 0);
	s32_LogFileSize = 524288;
	std::string shown = "<none>";
	std::thread console;
	std::thread channel;
	{
		CommandsPause reloading;
		console = std::thread([&] { shown = pbxhost::cli("dwlbroker set logfilesize 64k"); });
		channel = std::thread([] { EXPECT_EQ(pbxhost::app_exec("dwellobroker", "endcall,x,1"), 0); });
		std::this_thread::sleep_for(std::chrono::milliseconds(300));
		EXPECT_EQ(s32_LogFileSize.load(), 524288) << "carried out during the reload";
		EXPECT_FALSE(logged("<==2 disable video"));
	}
	console.join();
	channel.join();
	EXPECT_EQ(s32_LogFileSize.load(), 64000);
	EXPECT_EQ(shown, "");
	EXPECT_TRUE(logged("<==2 disable video"));
	EXPECT_EQ(logCount("dwellobroker: the call waited for the reload to end"), 2);
	EXPECT_FALSE(logged("the command is not run"));
	_dwlBrokerCommandsUnregister();
}

// A reload that does not end within the bound turns the call away, and says why: on the
// console for a console command, in the log for both. An unload turns waiting calls away at
// once.
TEST_F(Registration, ACallThatCannotWaitSaysWhy) {
	ASSERT_EQ(_dwlBrokerCommandsRegister(), 0);
	gi_CommandReloadWaitMs = 100;
	s32_LogFileSize = 524288;
	std::string shown;
	{
		CommandsPause reloading;
		std::thread console([&] { shown = pbxhost::cli("dwlbroker set logfilesize 64k"); });
		std::thread channel([] { EXPECT_EQ(pbxhost::app_exec("dwellobroker", "endcall,x,1"), 0); });
		console.join();
		channel.join();
	}
	gi_CommandReloadWaitMs = 5000;
	EXPECT_EQ(shown, "dwlbroker: the module's reload did not end in time; the command is not run\n");
	EXPECT_EQ(logCount("dwellobroker: the module's reload did not end in time; the command is not run"), 2);
	EXPECT_EQ(s32_LogFileSize.load(), 524288);
	EXPECT_FALSE(logged("<==2 disable video"));

	pbxhost::log_clear();
	std::thread late;
	{
		CommandsPause reloading;
		late = std::thread([&] { shown = pbxhost::cli("dwlbroker show state"); });
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
		auto start = std::chrono::steady_clock::now();
		_dwlBrokerCommandsUnregister();
		late.join();
		EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << "the unload waited out the bound";
	}
	EXPECT_EQ(shown, "dwlbroker: the module is being loaded or unloaded; the command is not run\n");
}

} // namespace
