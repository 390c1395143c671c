// The commands tests' fixture: the in-process host in the test's own root, the locks and an
// empty queue as the cloud client start makes them, a configured cloud record, and the
// application and the CLI entries registered with the host as the load registers them. The
// commands are driven the way the gateway drives them: "dwellobroker" through the host's
// dialplan exec (a channel thread of its own), the CLI through console lines.
#pragma once

#include "support/gateway_test.h"

#include "commands/commands.h"
#include "common/bounded_text.h"
#include "state/cloud_client.h"
#include "tasks/task.h"

#include <string>
#include <vector>

#include "common/pbx.h"

namespace commandstest {

class CommandsTest : public dwltest::GatewayTest {
protected:
	void SetUp() override {
		GatewayTest::SetUp();
		_cloudclientLocksCreate();
		_dwlBrokerTaskQueueCreate();
		dwl::textCopy(gst_CloudClient.sz_Url, "https://127.0.0.1:8443/quv/v1");
		ASSERT_EQ(_dwlBrokerCommandsRegister(), 0);
	}
	void TearDown() override {
		_dwlBrokerCommandsUnregister();
		_dwlBrokerTaskQueueDestroy();
		GatewayTest::TearDown();
	}

	static void state(int value) { ast_db_put("mgmt", "dwlbrk_state", std::to_string(value).c_str()); }
	static std::string storedState() { return dbGet("mgmt", "dwlbrk_state"); }

	// dwellobroker(args) on a channel thread; the application's result.
	static int exec(const std::string &args) { return pbxhost::app_exec("dwellobroker", args); }
	// A console line and what it printed.
	static std::string cli(const std::string &line) { return pbxhost::cli(line); }

	// The tokens of the queued tasks of a type, in slot order.
	static std::vector<std::string> queued(uint32_t type) {
		std::vector<std::string> tokens;
		ast_mutex_lock(&queue_mutex);
		for (const st_Task *task : gst_TaskQueue.pst_Slot)
			if (task && task->e_Task == type)
				tokens.emplace_back(task->sz_Token);
		ast_mutex_unlock(&queue_mutex);
		return tokens;
	}
};

} // namespace commandstest
