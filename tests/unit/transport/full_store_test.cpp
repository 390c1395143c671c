// The whole module in the in-process host while the key-value store cannot take a write (its
// disk full, and the host's cache of refused writes as well): the module goes on from the cloud
// state it set, so logins, relogins and a load work as ever, every refused write of the state
// is an error in the log, and once the space is back the store holds the module's state again.
#include "transport_fixture.h"

#include "module/module.h"
#include "support/small_fs.h"

#include <string>

using namespace transporttest;

namespace {

class FullStore : public TransportTest {
protected:
	void SetUp() override {
		TransportTest::SetUp();
		if (HasFatalFailure())
			return;
		pbxhost::stop();
		disk = std::make_unique<dwltest::SmallFileSystem>(root.at("/var/lib/asterisk"), 256 * 1024);
		if (!disk->mounted())
			GTEST_SKIP() << disk->why();
		ASSERT_EQ(pbxhost::start(""), 0);
	}
	void TearDown() override {
		unload_module();
		TransportTest::TearDown();
		disk.reset();
	}
	void writeModuleConfig() {
		writeConfig("[cloud]\nenable = yes\nsrv_url = " + emu->baseUrl() + "\nuid = 0123456789\nphase = 4\nvaltm = 60\n");
	}
	// The disk full, and the host's room for refused writes taken to the last byte: every
	// write of an entry that the store does not hold in memory already fails from now on.
	void storeFull() {
		disk->fill();
		int n = 0;
		for (size_t size : {1024, 64, 1})
			while (ast_db_put("filler", std::to_string(n).c_str(), std::string(size, 'f').c_str()) == 0)
				n++;
		ASSERT_NE(ast_db_put("filler", "last", "f"), 0);
	}
	int logins() { return logCount("--- login done (statecode 0)----"); }
	std::string shownState() { return pbxhost::cli("dwlbroker show state"); }
	// The state the module goes on from, as its console shows it; -1 none of 0 to 8.
	int moduleState() {
		std::string shown = shownState();
		for (int s = 0; s <= 8; s++)
			if (shown == std::string(_cloudclientStateName(s)) + "\n")
				return s;
		return -1;
	}

	std::unique_ptr<dwltest::SmallFileSystem> disk;
};

// Relogins with the store full: each one logs in (the login needs the state 4 and then 6 that
// the store never took), the gateway stays logged in, and the store is right again once its
// space is back.
TEST_F(FullStore, ReloginsGoOnAndTheStoreIsRightAgainAfterTheSpaceReturns) {
	emulator();
	writeModuleConfig();
	ASSERT_EQ(load_module(), 0);
	ASSERT_TRUE(waitFor([&] { return logins() == 1 && storedState() == E_CL_CLOUD_STATE_LOGIN; }, 10000));

	storeFull();
	for (int i = 2; i <= 3; i++) {
		pbxhost::cli("dwlbroker relogin");
		EXPECT_TRUE(waitFor([&] { return logins() == i; }, 10000)) << "login " << i << " with the store full";
	}
	EXPECT_TRUE(logged("cannot store the cloud state 4 (mgmt/dwlbrk_state): the module goes on with it"));
	EXPECT_EQ(shownState(), "E_CL_CLOUD_STATE_LOGIN\n");

	// The cloud goes away: the module's state (a login under way) is not the stored one (5)
	// any more.
	emu->kill();
	pbxhost::cli("dwlbroker relogin");
	ASSERT_TRUE(waitFor([&] { return moduleState() != E_CL_CLOUD_STATE_LOGIN; }, 10000));
	EXPECT_EQ(storedState(), E_CL_CLOUD_STATE_LOGIN);
	disk->free();
	EXPECT_TRUE(logged("is stored again", 10000));
	EXPECT_TRUE(waitFor([&] { return storedState() == moduleState(); }, 10000))
		<< "stored " << storedState() << ", the module's " << moduleState();
}

// A gateway that lost its power while the cloud was away comes back with the store full: the
// stored state is still 2, the store takes no 4, and the module loads and logs in all the same.
// Once the space is back the store has the module's state within seconds, while nothing else
// happens on the gateway.
TEST_F(FullStore, ALoadWithTheStoreFullLogsInAndTheStoreFollowsOnceItHasRoom) {
	emulator();
	writeModuleConfig();
	ASSERT_EQ(ast_db_put("mgmt", "dwlbrk_state", "2"), 0);
	storeFull();
	ASSERT_EQ(load_module(), 0) << "declined with the store full";
	EXPECT_TRUE(waitFor([&] { return logins() == 1; }, 10000));
	EXPECT_TRUE(logged("cannot store the cloud state 4"));
	ASSERT_TRUE(waitFor([&] { return logged("--- pushDoorList done (statecode 0)"); }, 10000)) << "the login's course";
	EXPECT_EQ(storedState(), E_CL_CLOUD_STATE_SERVICE_UNREACHABLE);

	disk->free();
	EXPECT_TRUE(waitFor([&] { return storedState() == E_CL_CLOUD_STATE_LOGIN; }, 10000))
		<< "stored " << storedState();
}

} // namespace
