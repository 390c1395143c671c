// The command pipe and the module's own commands: the reader takes one command per run, the
// module's own before the pipe's.
#include "task_queue_fixture.h"

#include "tasks/task_prepare.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class CommandPipeTest : public taskstest::TaskQueueTest {
protected:
	void SetUp() override {
		TaskQueueTest::SetUp();
		configured("https://127.0.0.1:9/quv", "0009212345");
		gst_CloudClient.s32_CmdFifo = -1;
		// The unload that a service reset asks for reaches this stand-in only.
		unlink(root.at("/opt/asterisk/sbin/asterisk").c_str());
		root.write("/opt/asterisk/sbin/asterisk", "#!/bin/sh\nexit 0\n", 0755);
		pbxhost::cli("core set debug 2");
	}
	void TearDown() override {
		if (reader >= 0)
			close(reader);
		if (writer >= 0)
			close(writer);
		TaskQueueTest::TearDown();
	}

	std::string fifoPath() const { return root.at("/tmp/cmd.fifo"); }
	// The module's read end, as the cloud client start opens it, and a writer of our own.
	void openPipe() {
		ASSERT_EQ(mkfifo(fifoPath().c_str(), 0666), 0);
		reader = open(fifoPath().c_str(), O_RDONLY | O_NONBLOCK);
		ASSERT_GE(reader, 0);
		gst_CloudClient.s32_CmdFifo = reader;
		writer = open(fifoPath().c_str(), O_WRONLY | O_NONBLOCK);
		ASSERT_GE(writer, 0);
	}
	void send(const std::string &bytes) const {
		ASSERT_EQ(write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
	}
	static void emptyQueue() {
		_dwlBrokerTaskQueueDestroy();
		_dwlBrokerTaskQueueCreate();
	}

	int reader = -1;
	int writer = -1;
};

TEST_F(CommandPipeTest, EveryByteValueIsHandled) {
	openPipe();
	for (int value = 0; value <= 255; value++) {
		SCOPED_TRACE(value);
		pbxhost::log_clear();
		send(std::string(1, static_cast<char>(value)));
		EXPECT_EQ(_dwlBrokerCmdWatcher(nullptr), 1000);
		char unknown[32];
		std::snprintf(unknown, sizeof(unknown), "UNKNOWN task:0x%02x", value);
		if (value >= static_cast<int>(kTaskKindCount)) {
			EXPECT_TRUE(logged(unknown));
			EXPECT_FALSE(logged("Preparing task"));
		} else if (value == E_TASK_IMAGE_DATA_PUSH) {
			// No missing images listed: nothing to do.
			EXPECT_TRUE(pbxhost::log_lines().empty());
		} else if (value == E_TASK_SERVICE_RESET) {
			// The service reset runs; without a configuration it stops at once.
			EXPECT_TRUE(logged("Unable to load config dwlbroker.conf"));
			EXPECT_FALSE(logged("Preparing task"));
		} else {
			EXPECT_TRUE(logged(std::string("Preparing task: ") + _dwlBrokerTaskName(value)));
			EXPECT_FALSE(logged("UNKNOWN"));
		}
		emptyQueue();
	}
	pbxhost::log_clear();
	EXPECT_EQ(_dwlBrokerCmdWatcher(nullptr), 1000);
	EXPECT_TRUE(pbxhost::log_lines().empty());
}

TEST_F(CommandPipeTest, ABurstIsTakenOneByteARun) {
	openPipe();
	send(std::string("\x07\x01\xc8", 3));
	const char *expected[] = {"Preparing task: E_TASK_NONCE_GET", "Preparing task: E_TASK_PROV_DATA_GET",
		"UNKNOWN task:0xc8"};
	for (const char *line : expected) {
		pbxhost::log_clear();
		EXPECT_EQ(_dwlBrokerCmdWatcher(nullptr), 1000);
		EXPECT_TRUE(logged(line)) << line;
		EXPECT_EQ(logCount("Preparing task") + logCount("UNKNOWN"), 1);
	}
	pbxhost::log_clear();
	EXPECT_EQ(_dwlBrokerCmdWatcher(nullptr), 1000);
	EXPECT_TRUE(pbxhost::log_lines().empty());
}

// Logins asked for again while one waits in the queue (bytes 0 of a local process, the relogin
// timer's own command) queue no second one; once it has been taken, the next ask queues one.
TEST_F(CommandPipeTest, ALoginWaitingIsNotQueuedAgain) {
	openPipe();
	send(std::string("\0\0", 2));
	_dwlBrokerWriteTaskCommand(E_TASK_LOGIN);
	for (int run = 0; run < 3; run++)
		EXPECT_EQ(_dwlBrokerCmdWatcher(nullptr), 1000);
	int logins = 0;
	for (st_Task *task : gst_TaskQueue.pst_Slot)
		logins += task && task->e_Task == E_TASK_LOGIN;
	EXPECT_EQ(logins, 1);
	EXPECT_EQ(_dwlBrokerTaskNumGet(), 1);

	emptyQueue(); // the worker took it
	send(std::string("\0", 1));
	EXPECT_EQ(_dwlBrokerCmdWatcher(nullptr), 1000);
	EXPECT_TRUE(_dwlBrokerTaskExists(E_TASK_LOGIN));
}

TEST_F(CommandPipeTest, ImageDataCommandQueuesTheMissingPictures) {
	openPipe();
	root.write("/etc/applts.secret", std::string(32, 'k'), 0600);
	root.write("/data/pic_storage/1428412345-Front.jpg", "jpeg");
	root.write("/data/pic_storage/1428412399-Back.jpg", "jpeg");
	std::strcpy(gst_CloudClient.sz_MissingImages[0], "0009212345-1428412345");
	std::strcpy(gst_CloudClient.sz_MissingImages[1], "0009212345-1428412399");
	gst_CloudClient.i32_MissingImageCnt = 2;
	send("\x05");
	EXPECT_EQ(_dwlBrokerCmdWatcher(nullptr), 1000);
	EXPECT_EQ(_dwlBrokerTaskNumGet(), 2);
	EXPECT_EQ(gst_CloudClient.i32_MissingImageCnt, 0);
}

TEST_F(CommandPipeTest, ServiceResetByteRunsTheReset) {
	openPipe();
	writeConfig("[cloud]\nenable = yes\nphase = 4\n");
	send("\x0c");
	EXPECT_EQ(_dwlBrokerCmdWatcher(nullptr), 1000);
	EXPECT_TRUE(logged("Rewrite - CONFIG"));
	EXPECT_NE(readConfig().find("enable = no"), std::string::npos);
}

// The module's own commands wait in a queue of their own, which the watcher takes before the
// pipe: a pipe filled from outside neither holds them up nor loses them. A command that waits
// already is not added twice.
TEST_F(CommandPipeTest, OwnCommandsGoBeforeAFullPipe) {
	openPipe();
	fcntl(writer, F_SETPIPE_SZ, 4096);
	std::string block(4096, '\xee');
	while (write(writer, block.data(), block.size()) > 0) {
	}
	while (write(writer, block.data(), 1) > 0) {
	}
	_dwlBrokerWriteTaskCommand(E_TASK_DOOR_LIST_PUSH);
	_dwlBrokerWriteTaskCommand(0x100 + E_TASK_NONCE_GET);
	_dwlBrokerWriteTaskCommand(E_TASK_DOOR_LIST_PUSH);
	EXPECT_TRUE(logged("written command E_TASK_DOOR_LIST_PUSH"));
	EXPECT_FALSE(logged("lost"));
	const char *expected[] = {"Preparing task: E_TASK_DOOR_LIST_PUSH", "Preparing task: E_TASK_NONCE_GET",
		"UNKNOWN task:0xee"};
	for (const char *line : expected) {
		pbxhost::log_clear();
		EXPECT_EQ(_dwlBrokerCmdWatcher(nullptr), 1000);
		EXPECT_TRUE(logged(line)) << line;
		EXPECT_EQ(logCount("Preparing task") + logCount("UNKNOWN"), 1) << "one command a run";
	}
}

// The pipe's state does not matter to the module's own commands: no pipe, a regular file or a
// link in its place.
TEST_F(CommandPipeTest, OwnCommandsNeedNoPipe) {
	unlink(fifoPath().c_str());
	root.write("/tmp/cmd.fifo", "");
	_dwlBrokerWriteTaskCommand(E_TASK_LOGIN);
	EXPECT_EQ(root.read("/tmp/cmd.fifo"), "") << "nothing written into the file";
	EXPECT_FALSE(logged("cannot open command fifo"));
	EXPECT_EQ(_dwlBrokerCmdWatcher(nullptr), 1000);
	EXPECT_TRUE(logged("Preparing task: E_TASK_LOGIN"));
}

} // namespace
