// Module load, unload and reload with the in-process host.
#include "support/host_test.h"

#include "state/cloud_client.h"
#include "state/config.h"
#include "module/module.h"
#include "tasks/task.h"
#include "tasks/task_prepare.h"

#include <dirent.h>
#include <fcntl.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/pbx.h"

namespace {

// An address on loopback where nothing listens.
const char kConfig[] =
	"[cloud]\n"
	"enable = yes\n"
	"srv_url = https://127.0.0.1:9/quv\n"
	"uid = 0009212345\n"
	"phase = 4\n"
	"valtm = 5\n";

// Threads of this process whose name (as the host sets it) is name.
int threadsNamed(const std::string &name) {
	int n = 0;
	DIR *d = opendir("/proc/self/task");
	while (dirent *e = readdir(d)) {
		if (e->d_name[0] == '.')
			continue;
		std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
		std::string text;
		std::getline(comm, text);
		n += text == name;
	}
	closedir(d);
	return n;
}

// Waits (bounded) until count threads carry name: a new thread names itself once it runs.
bool threadsNamedBecome(const std::string &name, int count) {
	for (int i = 0; i < 500; i++) {
		if (threadsNamed(name) == count)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return false;
}

// Open descriptors of this process that name path.
int descriptorsOn(const std::string &path) {
	int n = 0;
	DIR *d = opendir("/proc/self/fd");
	while (dirent *e = readdir(d)) {
		char target[4096];
		std::string link = std::string("/proc/self/fd/") + e->d_name;
		ssize_t len = readlink(link.c_str(), target, sizeof(target) - 1);
		if (len > 0 && std::string(target, static_cast<size_t>(len)) == path)
			n++;
	}
	closedir(d);
	return n;
}

bool isFifo(const std::string &path, mode_t *mode = nullptr) {
	struct stat st;
	if (lstat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode))
		return false;
	if (mode)
		*mode = st.st_mode & 0777;
	return true;
}

class ModuleTest : public dwltest::HostTest {
protected:
	void SetUp() override {
		HostTest::SetUp();
		s32_Phase = 0;
		s32_ReLoginPeriod = 60;
	}
};

TEST_F(ModuleTest, LoadStartsTheCloudClientAndUnloadLeavesStateZero) {
	writeConfig(std::string(kConfig) + "pwd = kept-word\nmgr_secret = pondwake\n");
	ASSERT_EQ(load_module(), 0);
	EXPECT_TRUE(threadsNamedBecome("sched", 2));
	EXPECT_TRUE(_dwlBrokerWorkerRunning());
	EXPECT_TRUE(logged("Start-LOGIN"));
	EXPECT_TRUE(logged("dwellobroker: load module"));
	EXPECT_EQ(dbGet("dwellodev", "calltype"), "0");
	EXPECT_EQ(gst_CloudClient.u32_VideoPos, 5u);
	EXPECT_EQ(_cloudclientCaFileCopy(), "/etc/ca/cacert.pem");
	mode_t mode = 0;
	// Any local process may write frames and commands; only the module reads them.
	EXPECT_TRUE(isFifo(root.at("/tmp/vframe.fifo"), &mode));
	EXPECT_EQ(mode, 0622u);
	EXPECT_TRUE(isFifo(root.at("/tmp/cmd.fifo"), &mode));
	EXPECT_EQ(mode, 0622u);
	EXPECT_EQ(descriptorsOn(root.at("/tmp/cmd.fifo")), 1);
	EXPECT_EQ(descriptorsOn(root.at("/tmp/vframe.fifo")), 1);
	EXPECT_EQ(pbxhost::cli("dwlbroker show state").rfind("E_CL_CLOUD_STATE_", 0), 0u) << "the commands are registered";
	EXPECT_EQ(pbxhost::app_exec("dwellobroker", "endcall,x,x"), 0);

	EXPECT_EQ(unload_module(), 0);
	EXPECT_NE(pbxhost::cli("dwlbroker show state").find("No such command"), std::string::npos);
	EXPECT_EQ(pbxhost::app_exec("dwellobroker", "endcall,x,x"), -1);
	EXPECT_TRUE(logged("dwellobroker: unload module"));
	EXPECT_EQ(dbGet("mgmt", "dwlbrk_state"), "0");
	EXPECT_FALSE(root.exists("/tmp/vframe.fifo"));
	EXPECT_TRUE(isFifo(root.at("/tmp/cmd.fifo")));
	EXPECT_EQ(descriptorsOn(root.at("/tmp/cmd.fifo")), 0);
	// The scheduler threads and the worker are gone again.
	EXPECT_FALSE(_dwlBrokerWorkerRunning());
	EXPECT_EQ(threadsNamed("sched"), 0);
	EXPECT_EQ(threadsNamed("_dwlBrokerQUVTh"), 0);
	// The secrets are wiped.
	EXPECT_STREQ(sz_MgrSecret, "");
	EXPECT_STREQ(gst_CloudClient.sz_Pwd, "");
}

int foreignApp(struct ast_channel *, const char *) { return 7; }

// Someone else's application under the module's name (a copy of this module loaded under
// another file name, say): the load declines before it touches anything the other may share,
// and leaves the other's application alone.
TEST_F(ModuleTest, LoadThatCannotRegisterItsApplicationDeclinesTouchingNothing) {
	writeConfig(std::string(kConfig) + "mgr_secret = pondwake\n");
	ast_db_put("mgmt", "dwlbrk_state", "5");
	ASSERT_EQ(mkfifo(root.at("/tmp/vframe.fifo").c_str(), 0666), 0);
	ASSERT_EQ(ast_register_application2("dwellobroker", foreignApp, nullptr, nullptr, nullptr), 0);
	EXPECT_EQ(load_module(), 1);
	EXPECT_TRUE(logged("cannot register the dialplan application dwellobroker: another module"));
	EXPECT_TRUE(logged("dwellobroker: not loaded"));
	EXPECT_EQ(dbGet("mgmt", "dwlbrk_state"), "5");
	EXPECT_TRUE(isFifo(root.at("/tmp/vframe.fifo")));
	EXPECT_FALSE(root.exists("/tmp/cmd.fifo"));
	EXPECT_FALSE(logged("Cleaning app/dev_attached")) << "the SIP device is the other's";
	EXPECT_FALSE(logged("enable:")) << "the configuration is not read";
	EXPECT_FALSE(_dwlBrokerWorkerRunning());
	EXPECT_EQ(threadsNamed("sched"), 0);
	EXPECT_NE(pbxhost::cli("dwlbroker show state").find("No such command"), std::string::npos);
	EXPECT_EQ(pbxhost::app_exec("dwellobroker", "endcall,x,x"), 7);
	ast_unregister_application("dwellobroker");
}

struct DeclinedLoadCase {
	const char *name;
	const char *stateBefore;
	const char *config;
	const char *stateAfter;
	const char *message; // nullptr: none to look for
};

// A declined load starts nothing: no pipe is made.
TEST_F(ModuleTest, DeclinedLoadsMakeNoPipes) {
	const DeclinedLoadCase cases[] = {
		{"enable no: state 0", "5", "[cloud]\nenable = no\nsrv_url = https://127.0.0.1:9/\nuid = 0009212345\nphase = 4\n",
			"0", nullptr},
		{"phase 3: state left", "2", "[cloud]\nsrv_url = https://127.0.0.1:9/\nuid = 0009212345\nphase = 3\n", "2",
			nullptr},
		{"empty url", "2", "[cloud]\nsrv_url =\nuid = 0009212345\nphase = 4\n", "4", "dwellobroker: not loaded"},
	};
	for (const DeclinedLoadCase &c : cases) {
		SCOPED_TRACE(c.name);
		pbxhost::log_clear();
		ast_db_put("mgmt", "dwlbrk_state", c.stateBefore);
		writeConfig(c.config);
		EXPECT_EQ(load_module(), 1);
		EXPECT_EQ(dbGet("mgmt", "dwlbrk_state"), c.stateAfter);
		if (c.message) {
			EXPECT_TRUE(logged(c.message));
		}
		EXPECT_FALSE(root.exists("/tmp/cmd.fifo"));
		EXPECT_FALSE(root.exists("/tmp/vframe.fifo"));
	}
}

TEST_F(ModuleTest, ExistingCommandPipeIsReused) {
	ASSERT_EQ(mkfifo(root.at("/tmp/cmd.fifo").c_str(), 0600), 0);
	writeConfig(kConfig);
	ASSERT_EQ(load_module(), 0);
	EXPECT_TRUE(logged("Command Fifo exists already"));
	EXPECT_EQ(descriptorsOn(root.at("/tmp/cmd.fifo")), 1);
	unload_module();
}

struct PlantedCase {
	const char *name;
	const char *path;
	enum { File, Link, Folder } kind;
	const char *message;
};

// Something planted at a pipe path is taken away and the pipe made (a link never followed);
// only a folder declines the load, with the path named, and leaves the folder as it was.
TEST_F(ModuleTest, SomethingElseAtAPipePathIsReplacedUnlessAFolder) {
	const PlantedCase cases[] = {
		{"regular file as command pipe", "/tmp/cmd.fifo", PlantedCase::File, "is not a pipe (a regular file)"},
		{"link as video pipe", "/tmp/vframe.fifo", PlantedCase::Link, "is not a pipe (a symbolic link)"},
		{"folder as command pipe", "/tmp/cmd.fifo", PlantedCase::Folder, "creating command fifo fails: "},
		{"folder as video pipe", "/tmp/vframe.fifo", PlantedCase::Folder, "creating video stream fails: "},
	};
	for (const PlantedCase &c : cases) {
		SCOPED_TRACE(c.name);
		pbxhost::log_clear();
		std::string file = root.at(c.path);
		std::string other = root.at("/data/elsewhere.fifo");
		std::filesystem::remove_all(file);
		unlink(other.c_str());
		ASSERT_EQ(mkfifo(other.c_str(), 0600), 0);
		if (c.kind == PlantedCase::Link)
			ASSERT_EQ(symlink(other.c_str(), file.c_str()), 0);
		else if (c.kind == PlantedCase::File)
			root.write(c.path, "not a pipe");
		else
			ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
		writeConfig(kConfig);
		bool folder = c.kind == PlantedCase::Folder;
		EXPECT_EQ(load_module(), folder ? 1 : 0);
		EXPECT_TRUE(logged(std::string(folder ? c.message : file + " " + c.message)));
		EXPECT_EQ(descriptorsOn(other), 0) << "the link is never followed";
		if (folder) {
			EXPECT_TRUE(logged(file + " is a folder, not a pipe"));
			EXPECT_TRUE(std::filesystem::is_directory(file));
			// The half-made start is taken down again.
			EXPECT_EQ(dbGet("mgmt", "dwlbrk_state"), "0");
			EXPECT_EQ(descriptorsOn(root.at("/tmp/cmd.fifo")), 0);
			EXPECT_EQ(descriptorsOn(root.at("/tmp/vframe.fifo")), 0);
		} else {
			EXPECT_TRUE(isFifo(file));
			EXPECT_EQ(descriptorsOn(file), 1);
			EXPECT_TRUE(isFifo(other));
			unload_module();
		}
		std::filesystem::remove_all(file);
	}
}

// Unload removes the video pipe only while it is the one the module reads.
TEST_F(ModuleTest, UnloadRemovesOnlyItsOwnVideoPipe) {
	writeConfig(kConfig);
	ASSERT_EQ(load_module(), 0);
	std::string video = root.at("/tmp/vframe.fifo");
	ASSERT_EQ(unlink(video.c_str()), 0);
	ASSERT_EQ(mkfifo(video.c_str(), 0600), 0);
	unload_module();
	EXPECT_TRUE(isFifo(video)) << "someone else's pipe is left in place";
	ASSERT_EQ(load_module(), 0);
	unload_module();
	EXPECT_FALSE(root.exists("/tmp/vframe.fifo"));
}

TEST_F(ModuleTest, ReloginTimerRegistersAndAsksForALogin) {
	// The timer on its own, after the configuration (valtm = 5) was read: no worker that
	// would move the state on, no command watcher that would take the command.
	_cloudclientLocksCreate();
	writeConfig(kConfig);
	ASSERT_EQ(_dwlBrokerLoadConfig(), 0);
	ast_db_put("mgmt", "dwlbrk_state", "5");
	EXPECT_EQ(_dwlBrokerReLoginThread(nullptr), 300000);
	EXPECT_EQ(dbGet("mgmt", "dwlbrk_state"), "4");
	EXPECT_TRUE(logged("@reLogin: next call in 300 s"));
	EXPECT_EQ(_dwlBrokerOwnCommandTake(), E_TASK_LOGIN);
	EXPECT_EQ(_dwlBrokerOwnCommandTake(), -1);
}

// Each run of the relogin timer moves its due time on by the period in force: a reload after
// it keeps that countdown, rather than finding the timer overdue and logging in again at once.
TEST_F(ModuleTest, ReloginTimerRunMovesItsDueTimeOn) {
	writeConfig(kConfig);
	ASSERT_EQ(load_module(), 0);
	EXPECT_GT(_dwlBrokerReLoginLeftMs(), 290000) << "valtm = 5: five minutes from the load";
	// The timer runs with another period in force (as after a reload that changed valtm).
	s32_ReLoginPeriod = 2;
	EXPECT_EQ(_dwlBrokerReLoginThread(nullptr), 2000);
	int64_t left = _dwlBrokerReLoginLeftMs();
	EXPECT_GT(left, 1000);
	EXPECT_LE(left, 2000);
	EXPECT_EQ(unload_module(), 0);
}

TEST_F(ModuleTest, ReloadKeepsOneDescriptorPerPipeAndReadsTheNewConfiguration) {
	writeConfig(kConfig);
	ASSERT_EQ(load_module(), 0);
	writeConfig(std::string(kConfig) + "valtm = 7\n");
	for (int round = 0; round < 3; round++) {
		ASSERT_EQ(reload(), 0);
		EXPECT_TRUE(threadsNamedBecome("sched", 2));
		EXPECT_TRUE(_dwlBrokerWorkerRunning());
		EXPECT_EQ(descriptorsOn(root.at("/tmp/cmd.fifo")), 1);
		EXPECT_EQ(descriptorsOn(root.at("/tmp/vframe.fifo")), 1);
	}
	EXPECT_TRUE(logged("dwellobroker: reloading module"));
	EXPECT_TRUE(logged("dwellobroker: reloaded module"));
	EXPECT_FALSE(logged("Fifo exists already"));
	EXPECT_EQ(s32_ReLoginPeriod, 420);
	EXPECT_EQ(gst_CloudClient.u32_VideoPos, 5u);
	EXPECT_GE(gst_CloudClient.s32_CmdFifo, 0);
	unload_module();
	EXPECT_EQ(descriptorsOn(root.at("/tmp/cmd.fifo")), 0);
}

// A pipe removed (or replaced by another) while the module runs is made again by the next
// reload, and the module reads the new one: commands written after the reload arrive.
TEST_F(ModuleTest, ReloadMakesARemovedPipeAgain) {
	writeConfig(kConfig);
	ASSERT_EQ(load_module(), 0);
	std::string cmd = root.at("/tmp/cmd.fifo");
	std::string video = root.at("/tmp/vframe.fifo");
	ASSERT_EQ(unlink(cmd.c_str()), 0);
	ASSERT_EQ(unlink(video.c_str()), 0);
	ASSERT_EQ(mkfifo(video.c_str(), 0666), 0); // another pipe under the same name
	pbxhost::log_clear();
	ASSERT_EQ(reload(), 0);
	EXPECT_TRUE(isFifo(cmd));
	EXPECT_EQ(descriptorsOn(cmd), 1);
	EXPECT_EQ(descriptorsOn(video), 1);
	int writer = open(cmd.c_str(), O_WRONLY | O_NONBLOCK);
	EXPECT_GE(writer, 0) << "no reader on the command pipe";
	unsigned char unknown = 0xee;
	EXPECT_EQ(write(writer, &unknown, 1), 1);
	EXPECT_TRUE(pbxhost::log_wait("UNKNOWN task:0xee", 3000));
	if (writer >= 0)
		close(writer);
	unload_module();
	EXPECT_EQ(descriptorsOn(cmd), 0);
}

// A reload that declines leaves the module loaded but idle, and the stored state says so
// (whatever the worker had left there): nothing runs that could log in.
TEST_F(ModuleTest, ReloadThatDeclinesStopsTheServiceAndAFollowingReloadStartsIt) {
	const struct {
		const char *name;
		const char *config;
	} cases[] = {
		{"enable no", "[cloud]\nenable = no\n"},
		{"phase 3", "[cloud]\nsrv_url = https://127.0.0.1:9/quv\nuid = 0009212345\nphase = 3\n"},
		{"empty url", "[cloud]\nsrv_url =\nuid = 0009212345\nphase = 4\n"},
	};
	writeConfig(kConfig);
	ASSERT_EQ(load_module(), 0);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		writeConfig(c.config);
		EXPECT_EQ(reload(), 1);
		EXPECT_EQ(dbGet("mgmt", "dwlbrk_state"), "0");
		EXPECT_TRUE(threadsNamedBecome("sched", 0));
		EXPECT_FALSE(_dwlBrokerWorkerRunning());
		EXPECT_EQ(descriptorsOn(root.at("/tmp/cmd.fifo")), 1);
		writeConfig(kConfig);
		EXPECT_EQ(reload(), 0);
		EXPECT_TRUE(threadsNamedBecome("sched", 2));
		EXPECT_TRUE(_dwlBrokerWorkerRunning());
		EXPECT_EQ(descriptorsOn(root.at("/tmp/cmd.fifo")), 1);
	}
	unload_module();
	EXPECT_EQ(dbGet("mgmt", "dwlbrk_state"), "0");
}

} // namespace
