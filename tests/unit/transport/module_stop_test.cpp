// The whole module in the in-process host, stopped while its worker is inside a transfer that
// the server stalls: unload returns within 2 s and leaves the state 0.
#include "transport_fixture.h"

#include "lifecycle/module.h"

using namespace transporttest;

namespace {

class ModuleStop : public TransportTest {
protected:
	void loadWithStalledLogin() {
		dwltest::Emulator &e = emulator();
		ASSERT_TRUE(e.script("/login", R"([{"stall_ms":60000}])"));
		writeConfig("[cloud]\nenable = yes\nsrv_url = " + e.baseUrl() + "\nuid = 0123456789\nphase = 4\nvaltm = 60\n");
		ASSERT_EQ(load_module(), 0);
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

} // namespace
