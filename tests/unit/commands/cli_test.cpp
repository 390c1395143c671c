// The CLI commands through console lines: dwlbroker relogin|doorlist|updimagelist,
// dwlbroker show ..., dwlbroker set ...
#include "commands_fixture.h"

#include "content/door_list.h"
#include "devdb/ifdb.h"
#include "diagnostics/trace.h"
#include "protocol/rest_codes.h"
#include "tasks/task_prepare.h"

#include "support/device_db.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using commandstest::CommandsTest;

// Feeds console lines to the host through cli() and checks what comes back: the printed text, the
// log, the stored state in the host's database and the tasks in the queue. The show commands are
// read against prepared data, and the set commands against the value they must change or leave
// alone. The relogin, doorlist and updimagelist commands are judged by whether a task was queued.
// A test sets the stored state before a command that depends on it, and taskAt() fills chosen
// slots directly, without the push.
class Cli : public CommandsTest {
protected:
	// Puts a bare task of the type into a queue slot, as a push would.
	static void taskAt(int slot, E_TASK type) {
		auto *task = static_cast<st_Task *>(std::calloc(1, sizeof(st_Task)));
		task->e_Task = type;
		// The slot and the count change under the one lock that queued() also takes. The slot must
		// be empty: an earlier task there would be lost and still be counted.
		ast_mutex_lock(&queue_mutex);
		gst_TaskQueue.pst_Slot[slot] = task;
		gst_TaskQueue.s32_TaskNum++;
		ast_mutex_unlock(&queue_mutex);
	}
};

// The usage texts are compared with the whole output, newline included, so a new subcommand has to
// be added here as well.
const char kShowUsage[] = "Usage: dwlbroker show state|taskq|quverr|dwlerr|doors\n";
const char kSetUsage[] = "Usage: dwlbroker set ca CA|logfilesize size\n";
const char kControlUsage[] = "Usage: dwlbroker relogin|doorlist|updimagelist|testca\n";

TEST_F(Cli, ShowStateNamesTheStoredState) {
	// 9 and -1 lie on either side of the named states and print "unknown", while "x", which has no
	// digits, reads as 0 and so gets the name of state 0.
	const struct {
		const char *stored;
		const char *name;
	} cases[] = {{"0", "E_CL_CLOUD_STATE_SERVICE_NOT_ENABLED"}, {"5", "E_CL_CLOUD_STATE_LOGIN"},
		{"8", "E_CL_CLOUD_STATE_LOGIN_TIMEOUT"}, {"9", "unknown"}, {"-1", "unknown"}, {"x", "E_CL_CLOUD_STATE_SERVICE_NOT_ENABLED"}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.stored);
		// Written directly because state() takes only an int and could not store "x".
		ast_db_put("mgmt", "dwlbrk_state", c.stored);
		EXPECT_EQ(cli("dwlbroker show state"), std::string(c.name) + "\n");
	}
	state(E_CL_CLOUD_STATE_PEND_LOGIN);
	EXPECT_EQ(cli("DWLBROKER Show STATE"), "E_CL_CLOUD_STATE_PEND_LOGIN\n") << "words compare without case";
}

TEST_F(Cli, ShowTaskqListsTheOccupiedSlots) {
	EXPECT_EQ(cli("dwlbroker show taskq"), "No task in queue\n");
	taskAt(0, E_TASK_LOGIN);
	taskAt(2, E_TASK_VIDEO_FRAME_PUSH);
	taskAt(5, E_TASK_IMAGE_DELETE);
	// The number after the slash is the count of queued tasks, not the size of the queue, so slot
	// 5 with three tasks waiting prints as 5/3.
	EXPECT_EQ(cli("dwlbroker show taskq"),
		"Task 0/3: 0 - E_TASK_LOGIN - 0\n"
		"Task 2/3: 2 - E_TASK_VIDEO_FRAME_PUSH - 2\n"
		"Task 5/3: 5 - E_TASK_IMAGE_DELETE - 3\n");
	// The fourth task turns the count into 4 on every line, so only the new line is searched for.
	taskAt(79, E_TASK_CONNECT_CHECK);
	EXPECT_NE(cli("dwlbroker show taskq").find("Task 79/4: 79 - E_TASK_NONE - 4\n"), std::string::npos);
}

TEST_F(Cli, ShowDoorsAfterTheDoorList) {
	EXPECT_EQ(cli("dwlbroker show doors"), "There is no door to be configured.\n");
	dwltest::DeviceDb db(root);
	db.sql(dwltest::kDeviceSchema);
	db.door(1, "**301", "Haustür", 0);
	db.door(2, "**302", "Garage", 0);
	ifdb_DbOpen();
	ASSERT_EQ(_dwlBrokerTaskPrepare(E_TASK_DOOR_LIST_PUSH, nullptr, 0), 1);
	EXPECT_EQ(cli("dwlbroker show doors"), "Audio door: **301 **302 \n") << "no line about video doors";

	// The list is built again after the door is added. The last argument of door() decides the
	// line: 0 puts "**301" under audio, 1 puts "**305" under video.
	db.door(3, "**305", "Hof", 1);
	ASSERT_EQ(_dwlBrokerTaskPrepare(E_TASK_DOOR_LIST_PUSH, nullptr, 0), 1);
	EXPECT_EQ(cli("dwlbroker show doors"), "Audio door: **301 **302 \nVideo door: **305 \n");
}

TEST_F(Cli, ShowErrorsPrintsOnlyASuccessCode) {
	ASSERT_EQ(_dwlBrokerTempFileCreate(0), 0);
	ASSERT_EQ(_dwlBrokerTempFileCreate(1), 0);
	EXPECT_EQ(cli("dwlbroker show quverr"), "No error(0)\n");
	EXPECT_EQ(cli("dwlbroker show dwlerr"), "E_RESTCODE_SOK(0)\n");
	// File 1 stands behind quverr and file 0 behind dwlerr. With a failure code in them both
	// commands print nothing on the console and the error goes to the log, which is cleared first
	// so that older lines cannot satisfy the checks.
	_dwlBrokerTempFileWrite(1, E_RESTCODE_CERT_FAILED);
	_dwlBrokerTempFileWrite(0, E_RESTCODE_ENOPERM);
	pbxhost::log_clear();
	EXPECT_EQ(cli("dwlbroker show quverr"), "");
	EXPECT_EQ(cli("dwlbroker show dwlerr"), "");
	EXPECT_TRUE(logged("Dwello broker error: E_RESTCODE_ENOPERM"));
	EXPECT_TRUE(logged("QUV error:"));
	_dwlBrokerTempFileClose();
}

TEST_F(Cli, UnknownWordsGetTheUsage) {
	EXPECT_EQ(cli("dwlbroker show"), kShowUsage);
	EXPECT_EQ(cli("dwlbroker set"), kSetUsage);
	EXPECT_EQ(cli("dwlbroker set logfilesize"), kSetUsage);
	EXPECT_EQ(cli("dwlbroker"), kControlUsage);
	// Whether the host names the usage or no command for these, it runs nothing.
	for (const char *line : {"dwlbroker show nothing", "dwlbroker set nothing 5", "dwlbroker frobnicate", "dwlbroker relogins"})
		EXPECT_FALSE(cli(line).empty()) << line;
	// No mistyped word may queue a task; "relogins" in particular must not pass for relogin.
	EXPECT_EQ(_dwlBrokerTaskNumGet(), 0);
}

TEST_F(Cli, SetCaTakesPathsThatFit) {
	ASSERT_TRUE(_cloudclientCaFileSet("/etc/ca/cacert.pem"));
	// "/etc/ca/" has 8 characters, and 119 more make 127, the longest path accepted. One more is
	// refused, not cut.
	const std::string p127 = "/etc/ca/" + std::string(119, 'c');
	const std::string p128 = p127 + "x";
	ASSERT_EQ(p127.size(), 127u);

	EXPECT_EQ(cli("dwlbroker set ca " + p128), "new CA is too long > 128\n" + std::string(kSetUsage));
	EXPECT_EQ(_cloudclientCaFileCopy(), "/etc/ca/cacert.pem");
	EXPECT_EQ(cli("dwlbroker set ca"), "new CA is wrong\n" + std::string(kSetUsage));
	// A quoted empty word is treated like a missing one, and the CA set at the start stays in
	// force.
	EXPECT_EQ(cli("dwlbroker set ca \"\""), "new CA is wrong\n" + std::string(kSetUsage));
	EXPECT_EQ(_cloudclientCaFileCopy(), "/etc/ca/cacert.pem");

	EXPECT_EQ(cli("dwlbroker set CA " + p127), "Set new CA: " + p127 + "\n");
	EXPECT_EQ(_cloudclientCaFileCopy(), p127);
}

// The units are decimal: 64k is 64000 and 2M is 2000000. Other trailing letters are ignored, and a
// word without leading digits gives 0, which is accepted. The limit applies after the unit:
// 2147483K is 2147483000 and fits in an int32_t, 2147484K is 2147484000 and exceeds 2147483647.
TEST_F(Cli, SetLogfilesizeReadsDigitsAndAUnit) {
	const struct {
		const char *word;
		int32_t size; // -1: refused, the size stays
	} cases[] = {
		{"64k", 64000}, {"64", 64}, {"512K", 512000}, {"2M", 2000000}, {"3m", 3000000}, {"12x", 12},
		{"K", 0}, {"abc", 0}, {"\"\"", 0}, {"2147483647", INT32_MAX}, {"2147483K", 2147483000},
		{"2147483648", -1}, {"2148M", -1}, {"2147484K", -1}, {"99999999999999999999999", -1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.word);
		// 777 is the result of no word in the table, so a refused size can be told from one that
		// was set, 0 included.
		s32_LogFileSize = 777;
		std::string out = cli(std::string("dwlbroker set logfilesize ") + c.word);
		if (c.size < 0) {
			EXPECT_EQ(s32_LogFileSize.load(), 777);
			EXPECT_NE(out.find("is too large"), std::string::npos);
		} else {
			EXPECT_EQ(s32_LogFileSize.load(), c.size);
			EXPECT_EQ(out, "");
		}
	}
}

TEST_F(Cli, ReloginForcesALoginUnlessOneIsQueued) {
	state(E_CL_CLOUD_STATE_SERVICE_NOT_ENABLED);
	EXPECT_EQ(cli("dwlbroker relogin"), "");
	EXPECT_EQ(storedState(), "4");
	EXPECT_EQ(queued(E_TASK_LOGIN).size(), 1u);
	// The login queued above still waits, so this call must change nothing: the state stays 7 and
	// no second login is added.
	state(E_CL_CLOUD_STATE_LOGIN_FAIL);
	EXPECT_EQ(cli("dwlbroker ReLogin"), "");
	EXPECT_EQ(storedState(), "7");
	EXPECT_EQ(queued(E_TASK_LOGIN).size(), 1u);
}

TEST_F(Cli, DoorlistNeedsTheConfigurationAndTheLogin) {
	dwltest::DeviceDb db(root);
	db.sql(dwltest::kDeviceSchema);
	ifdb_DbOpen();
	state(E_CL_CLOUD_STATE_LOGIN);
	// Only the exact text "true" counts; capitals, a trailing blank or further letters fail. The
	// state is logged in throughout, so the configuration alone can cause the refusal.
	for (const char *value : {"TRUE", "true ", "truex", "false"}) {
		SCOPED_TRACE(value);
		ast_db_put("mgmt", "dwellocfg", value);
		pbxhost::log_clear();
		EXPECT_EQ(cli("dwlbroker doorlist"), "");
		EXPECT_TRUE(logged("ERROR") && logged("dwello configure is not true"));
	}
	ast_db_del("mgmt", "dwellocfg");
	EXPECT_EQ(cli("dwlbroker doorlist"), "");
	EXPECT_EQ(_dwlBrokerTaskNumGet(), 0);

	ast_db_put("mgmt", "dwellocfg", "true");
	// Now the configuration is right and the state alone holds the command back.
	state(E_CL_CLOUD_STATE_SERVICE_UNREACHABLE);
	EXPECT_EQ(cli("dwlbroker doorlist"), "");
	EXPECT_TRUE(logged("NOTICE") && logged(" interface busy E_CL_CLOUD_STATE_SERVICE_UNREACHABLE"));
	EXPECT_EQ(_dwlBrokerTaskNumGet(), 0);
	state(E_CL_CLOUD_STATE_LOGIN);
	EXPECT_EQ(cli("dwlbroker doorlist"), "");
	EXPECT_EQ(queued(E_TASK_DOOR_LIST_PUSH).size(), 1u);
}

TEST_F(Cli, UpdimagelistNeedsTheLogin) {
	state(E_CL_CLOUD_STATE_SERVICE_UNREACHABLE);
	EXPECT_EQ(cli("dwlbroker updimagelist"), "");
	// The refusal is logged under the name _funcHandler, and no task is queued.
	EXPECT_TRUE(logged("_funcHandler - interface busy E_CL_CLOUD_STATE_SERVICE_UNREACHABLE"));
	EXPECT_EQ(_dwlBrokerTaskNumGet(), 0);
}

} // namespace
