// The gate between the commands and a module that is being unloaded while a reload holds calls
// off: the unload returns only once every call that waited for the reload has ended on its own
// thread, turned away with its reason, so that nothing of the module runs there afterwards.
#include "commands_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using commandstest::CommandsTest;

class CommandGate : public CommandsTest {};

TEST_F(CommandGate, AnUnloadWaitsForTheCallsAReloadHolds) {
	std::vector<std::thread> callers;
	{
		CommandsPause reloading;
		// Dialplan calls on channel threads of their own, waiting for the reload to end.
		for (int i = 0; i < 3; i++)
			callers.emplace_back([] { EXPECT_EQ(exec("endcall,x,1"), 0); });
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
		EXPECT_FALSE(logged("the command is not run"));
		_dwlBrokerCommandsUnregister();
		EXPECT_EQ(logCount("dwellobroker: the module is being loaded or unloaded; the command is not run"), 3)
			<< "a call held by the reload still ran in the module when the unload returned";
	}
	for (std::thread &t : callers)
		t.join();
	EXPECT_FALSE(logged("<==2 disable video"));
	// The fixture's tear-down removes the commands once more: nothing is left to wait for.
}

} // namespace
