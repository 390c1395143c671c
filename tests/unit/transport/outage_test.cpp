// The whole module in the in-process host against the emulator, through outages and floods:
// a cloud that dies during a login and comes back on the same port, and a command pipe filled
// from outside while the login's follow-ups run.
#include "transport_fixture.h"

#include "module/module.h"
#include "transport/login.h"
#include "state/login_retry.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace transporttest;

namespace {

// The waits between login retries: the first within two seconds, the ceiling then doubling,
// never more than two minutes, each drawn from the whole of its ceiling above half a second (a
// fleet's retries spread over it, not only over its upper half).
TEST(LoginRetry, BackoffIsBoundedWithJitter) {
	const struct {
		int attempt;
		int64_t ceilingMs;
	} rows[] = {{1, 2000}, {2, 4000}, {3, 8000}, {6, 64000}, {7, 120000}, {8, 120000}, {64, 120000}};
	for (const auto &row : rows) {
		int64_t least = row.ceilingMs, most = 0;
		for (int i = 0; i < 200; i++) {
			int64_t d = _dwlBrokerLoginRetryDelayMs(row.attempt);
			least = std::min(least, d);
			most = std::max(most, d);
		}
		EXPECT_GE(least, 500) << row.attempt;
		EXPECT_LE(most, row.ceilingMs) << row.attempt;
		// Of 200 draws over the whole range, one falls into its lowest and one into its
		// highest quarter (all but certainly: a miss has the odds (3/4)^200).
		int64_t quarter = (row.ceilingMs - 500) / 4;
		EXPECT_LT(least, 500 + quarter) << "full jitter, attempt " << row.attempt;
		EXPECT_GT(most, row.ceilingMs - quarter) << "full jitter, attempt " << row.attempt;
	}
}

class Outage : public TransportTest {
protected:
	void TearDown() override {
		unload_module();
		TransportTest::TearDown();
	}
	void load(dwltest::Emulator &e) {
		// valtm = 60: the relogin period alone would bring the next login after an hour.
		writeConfig("[cloud]\nenable = yes\nsrv_url = " + e.baseUrl() + "\nuid = 0123456789\nphase = 4\nvaltm = 60\n");
		ASSERT_EQ(load_module(), 0);
	}
	// True once the emulator has answered a request to path.
	bool reached(const std::string &path, int ms) {
		return waitFor([&] { return emu->state().find("\"path\":\"" + path + "\"") != std::string::npos; }, ms);
	}
};

// The cloud is killed while it holds the login, and comes back on the same port a few
// seconds later: the login is retried until it gets through, and the gateway is logged in
// again within seconds, not at the next relogin period.
TEST_F(Outage, CloudKilledDuringLoginIsLoggedInAgainWithinSeconds) {
	dwltest::Emulator &e = emulator();
	ASSERT_TRUE(e.script("/login", R"([{"stall_ms":60000}])"));
	load(e);
	ASSERT_TRUE(reached("/login", 10000));
	e.kill();
	EXPECT_TRUE(logged("login failed: next try in", 5000));
	std::this_thread::sleep_for(std::chrono::seconds(3)); // the cloud is away: retries fail
	ASSERT_TRUE(e.restart());
	auto back = std::chrono::steady_clock::now();
	EXPECT_TRUE(waitFor([&] { return storedState() == E_CL_CLOUD_STATE_LOGIN; }, 15000))
		<< "state " << storedState();
	EXPECT_LT(std::chrono::steady_clock::now() - back, std::chrono::seconds(15));
	// The course goes on from the login by itself.
	EXPECT_TRUE(reached("/getProvisioningData", 10000));
}

// A refused account is not retried: the relogin period brings the next login.
TEST_F(Outage, RefusedAccountIsNotRetried) {
	dwltest::Emulator &e = emulator();
	ASSERT_TRUE(e.script("/login", R"([{"statuscode":-1}])"));
	load(e);
	ASSERT_TRUE(logged("statecode E_RESTCODE_EINVLOGIN", 10000));
	std::this_thread::sleep_for(std::chrono::milliseconds(3000));
	EXPECT_FALSE(logged("login failed: next try in", 0));
	std::string state = e.state();
	size_t logins = 0;
	for (size_t at = state.find("\"path\":\"/login\""); at != std::string::npos; at = state.find("\"path\":\"/login\"", at + 1))
		logins++;
	EXPECT_EQ(logins, 1u);
}

// Any local user may fill the command pipe. The module's own follow-ups of a login
// (provisioning, door list, image list) do not wait behind that backlog, and the pipe's
// bytes are still taken one a second.
TEST_F(Outage, FloodOfTheCommandPipeDoesNotHoldTheFollowUps) {
	dwltest::Emulator &e = emulator();
	ASSERT_TRUE(e.script("/login", R"([{"stall_ms":1500}])"));
	std::filesystem::create_directories(root.at("/data/pic_storage"));
	load(e);
	int writer = open(root.at("/tmp/cmd.fifo").c_str(), O_WRONLY | O_NONBLOCK);
	ASSERT_GE(writer, 0);
	std::string block(4096, '\xee');
	size_t flooded = 0;
	for (ssize_t n; (n = write(writer, block.data(), block.size())) > 0;)
		flooded += static_cast<size_t>(n);
	close(writer);
	ASSERT_GT(flooded, 4096u);
	auto t0 = std::chrono::steady_clock::now();
	EXPECT_TRUE(reached("/getProvisioningData", 10000));
	EXPECT_TRUE(reached("/pushDoorList", 10000));
	EXPECT_TRUE(reached("/pushImageList", 10000));
	double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
	int taken = logCount("UNKNOWN task:0xee");
	EXPECT_GE(taken, 1) << "the pipe is still read";
	EXPECT_LE(taken, static_cast<int>(seconds) + 2) << "one byte of the pipe a second";
	EXPECT_FALSE(logged("lost", 0));
}

} // namespace
