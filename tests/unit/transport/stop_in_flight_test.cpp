// The whole module in the in-process host, reloaded or unloaded while the cloud holds the answer
// to a door opening or a light switch: the request in flight goes on to its answer, which is
// handled (the signal reaches the door controller's pipe) before the worker stops, up to the
// bound of such a request; past that bound it is aborted like any other transfer.
#include "transport_fixture.h"

#include "module/module.h"

using namespace transporttest;

namespace {

class StopInFlight : public TransportTest {
protected:
	void SetUp() override {
		TransportTest::SetUp();
		if (HasFatalFailure())
			return;
		signalFd = fifoReader(root.at("/tmp/dwellosignal.fifo"));
		ASSERT_GE(signalFd, 0);
	}
	void TearDown() override {
		unload_module();
		gi_ProvenTransferGraceMs = 3000;
		if (signalFd >= 0)
			close(signalFd);
		TransportTest::TearDown();
	}
	int requestsTo(const std::string &path) {
		std::string t = trace();
		int n = 0;
		for (size_t at = t.find("url : " + emu->baseUrl() + path); at != std::string::npos;
		     at = t.find("url : " + emu->baseUrl() + path, at + 1))
			n++;
		return n;
	}

	int signalFd = -1;
};

TEST_F(StopInFlight, ADoorOrLightAnswerInFlightIsHandledBeforeTheWorkerStops) {
	enum Stop { kReload, kUnload };
	const struct {
		const char *what;
		const char *function;
		const char *path;
		const char *signal;
		int stallMs;
		int boundMs;
		Stop stop;
		bool handled;
	} rows[] = {
		{"a door answer at a reload", "opendoor", "/confirmOpenDoor", "DWELLO_DOOR_RELEASE", 500, 3000, kReload, true},
		{"a light answer at a reload", "switchlight", "/confirmSwitchLight", "DWELLO_LIGHT_SWITCH", 500, 3000, kReload, true},
		{"a door answer at an unload", "opendoor", "/confirmOpenDoor", "DWELLO_DOOR_RELEASE", 500, 3000, kUnload, true},
		{"a door answer held past the bound", "opendoor", "/confirmOpenDoor", "DWELLO_DOOR_RELEASE", 60000, 300, kReload,
			false},
	};
	dwltest::Emulator &e = emulator();
	writeConfig("[cloud]\nenable = yes\nsrv_url = " + e.baseUrl() + "\nuid = 0123456789\nphase = 4\nvaltm = 60\n");
	bool loaded = false;
	for (const auto &row : rows) {
		SCOPED_TRACE(row.what);
		gi_ProvenTransferGraceMs = row.boundMs;
		if (!loaded) {
			ASSERT_EQ(load_module(), 0);
		}
		loaded = row.stop == kReload;
		ASSERT_TRUE(waitFor([&] { return storedState() == E_CL_CLOUD_STATE_LOGIN; }, 10000));
		ASSERT_TRUE(e.script(row.path, "[{\"stall_ms\":" + std::to_string(row.stallMs) + "}]"));
		int before = requestsTo(row.path);
		EXPECT_EQ(pbxhost::app_exec("dwellobroker", std::string(row.function) + ",app-token,1"), 0);
		ASSERT_TRUE(waitFor([&] { return requestsTo(row.path) > before; }, 10000)) << "the request sent";
		std::this_thread::sleep_for(std::chrono::milliseconds(100)); // its answer held by the cloud
		pbxhost::log_clear();
		if (row.stop == kReload) {
			EXPECT_EQ(reload(), 0);
		} else {
			EXPECT_EQ(unload_module(), 0);
		}
		EXPECT_EQ(readAvailable(signalFd), row.handled ? row.signal : "");
		EXPECT_EQ(logged(std::string("--- ") + (row.path + 1) + " done (statecode 0)----", 0), row.handled);
		if (row.stop == kReload) {
			EXPECT_TRUE(waitFor([&] { return storedState() == E_CL_CLOUD_STATE_LOGIN; }, 10000)) << "logged in again";
		}
	}
}

} // namespace
