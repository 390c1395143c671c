// The whole module in the in-process host, stopped while its worker is inside a transfer that
// the server stalls: unload returns within 2 s and leaves the state 0.
#include "transport_fixture.h"

#include "module/module.h"

#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace transporttest;

namespace {

class ModuleStop : public TransportTest {
protected:
	void load(dwltest::Emulator &e) {
		writeConfig("[cloud]\nenable = yes\nsrv_url = " + e.baseUrl() + "\nuid = 0123456789\nphase = 4\nvaltm = 60\n");
		ASSERT_EQ(load_module(), 0);
	}
	void loadWithStalledLogin() {
		dwltest::Emulator &e = emulator();
		ASSERT_TRUE(e.script("/login", R"([{"stall_ms":60000}])"));
		load(e);
		ASSERT_TRUE(waitFor([&] { return trace().find("Client Request: url") != std::string::npos; }, 10000));
		std::this_thread::sleep_for(std::chrono::milliseconds(300)); // into the stalled transfer
	}
};

TEST_F(ModuleStop, UnloadDuringStalledTransferWithinTwoSeconds) {
	loadWithStalledLogin();
	auto t0 = std::chrono::steady_clock::now();
	unload_module();
	EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
	EXPECT_EQ(storedState(), 0);
	EXPECT_FALSE(logged("REST Error", 200)) << "an abort for the stop is not a service failure";
}

TEST_F(ModuleStop, ReloadDuringStalledTransferWithinTwoSeconds) {
	loadWithStalledLogin();
	auto t0 = std::chrono::steady_clock::now();
	reload();
	EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
	unload_module();
}

// A named pipe planted at the trace path before the start: the worker logs in all the same
// (the trace entries are lost) and stops within its bound.
TEST_F(ModuleStop, PipeAtTheTracePathHoldsNothing) {
	std::string tracePath = root.at("/tmp/logfile.txt");
	ASSERT_EQ(mkfifo(tracePath.c_str(), 0666), 0);
	load(emulator());
	bool loggedIn = waitFor([&] { return storedState() == E_CL_CLOUD_STATE_LOGIN; }, 10000);
	EXPECT_TRUE(loggedIn) << "the worker is held by the pipe";
	std::atomic<bool> stop{false};
	std::thread drain;
	if (!loggedIn) {
		// Let the held worker go on, so that the unload below can end.
		drain = std::thread([&] {
			int fd = open(tracePath.c_str(), O_RDONLY | O_NONBLOCK);
			char b[4096];
			while (!stop)
				if (read(fd, b, sizeof b) <= 0)
					std::this_thread::sleep_for(std::chrono::milliseconds(5));
			close(fd);
		});
	}
	auto t0 = std::chrono::steady_clock::now();
	unload_module();
	EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
	stop = true;
	if (drain.joinable())
		drain.join();
	struct stat st;
	ASSERT_EQ(lstat(tracePath.c_str(), &st), 0);
	EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

} // namespace
