// The key-value store on a full disk, as the PBX's store meets it: a write the file refuses is
// held in memory and read back by the running host, reaches the file with the next write once
// the space is back, and is lost when the host ends first; a write the held ones leave no room
// for is refused (ast_db_put -1) and changes nothing.
#include "support/small_fs.h"
#include "support/host_test.h"

#include <pbxhost/embed.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/pbx.h"

namespace {

class StoreFullDisk : public dwltest::HostTest {
protected:
	void SetUp() override {
		HostTest::SetUp();
		// The store's folder on a small disk of its own, the store made on it.
		pbxhost::stop();
		disk = std::make_unique<dwltest::SmallFileSystem>(root.at("/var/lib/asterisk"), 256 * 1024);
		if (!disk->mounted())
			GTEST_SKIP() << disk->why();
		ASSERT_EQ(pbxhost::start(""), 0);
		ASSERT_EQ(ast_db_put("mgmt", "dwlbrk_state", "4"), 0);
	}
	void TearDown() override {
		HostTest::TearDown();
		disk.reset();
	}
	static void restart() {
		pbxhost::stop();
		ASSERT_EQ(pbxhost::start(""), 0);
	}

	std::unique_ptr<dwltest::SmallFileSystem> disk;
};

TEST_F(StoreFullDisk, ARefusedWriteIsReadBackAndReachesTheFileOnceTheSpaceIsBack) {
	disk->fill();
	EXPECT_EQ(ast_db_put("mgmt", "dwlbrk_state", "5"), 0);
	EXPECT_EQ(dbGet("mgmt", "dwlbrk_state"), "5");
	EXPECT_EQ(pbxhost::cli("database show mgmt"), "/mgmt/dwlbrk_state : 5\n1 result found.\n");
	EXPECT_TRUE(logged("astdb: the store's file refuses writes"));
	// Ended before the space came back: the file has the old value.
	restart();
	EXPECT_EQ(dbGet("mgmt", "dwlbrk_state"), "4");

	EXPECT_EQ(ast_db_put("mgmt", "dwlbrk_state", "6"), 0);
	EXPECT_EQ(ast_db_del("mgmt", "dwlbrk_state"), 0);
	EXPECT_EQ(dbGet("mgmt", "dwlbrk_state"), "<none>");
	EXPECT_EQ(ast_db_put("mgmt", "dwlbrk_state", "2"), 0);
	disk->free();
	EXPECT_EQ(pbxhost::cli("database put app dev_attached x"), "Updated database successfully\n");
	EXPECT_TRUE(logged("astdb: 2 entries held in memory are written to the store again"));
	restart();
	EXPECT_EQ(dbGet("mgmt", "dwlbrk_state"), "2");
	EXPECT_EQ(dbGet("app", "dev_attached"), "x");
}

TEST_F(StoreFullDisk, AWriteWithoutRoomInMemoryIsRefused) {
	disk->fill();
	const std::string kib(1024, 'v');
	int taken = 0;
	while (ast_db_put("fill", std::to_string(taken).c_str(), kib.c_str()) == 0 && taken < 100)
		taken++;
	EXPECT_GT(taken, 0);
	EXPECT_LT(taken, 100) << "every write taken with the disk full";
	EXPECT_TRUE(logged("astdb: cannot store /fill/" + std::to_string(taken)));
	EXPECT_EQ(dbGet("fill", std::to_string(taken).c_str()), "<none>");
	EXPECT_EQ(pbxhost::cli("database put mgmt other " + kib + kib), "Failed to update entry\n");
	// An entry held already takes a value of its own size; the entry the file has keeps its.
	EXPECT_EQ(ast_db_put("fill", "0", std::string(1024, 'w').c_str()), 0);
	EXPECT_EQ(dbGet("mgmt", "dwlbrk_state"), "4");

	disk->free();
	EXPECT_EQ(ast_db_put("mgmt", "dwlbrk_state", "5"), 0);
	restart();
	EXPECT_EQ(dbGet("mgmt", "dwlbrk_state"), "5");
	EXPECT_EQ(dbGet("fill", std::to_string(taken - 1).c_str()), kib.substr(0, 255));
	EXPECT_EQ(dbGet("fill", "0").substr(0, 3), "www");
}

} // namespace
