// The stored cloud state: read, write and names.
#include "support/host_test.h"

#include "state/cloud_client.h"

#include <cstring>

namespace {

// Exercises the stored cloud state through one store entry, "dwlbrk_state" in family "mgmt". The
// tests put text there directly or through _cloudclientRequestStateSet, then compare the parsed
// number, the cached copy, the name and the raw text. Reading parses the entry and refreshes the
// cached copy, while writing goes to the store alone, so the order of reads and writes matters in
// these tests. The locks are created in SetUp, once the host is up and before a test body calls
// the module. The last test covers the length limit of the CA file path instead.
class CloudStateTest : public dwltest::HostTest {
protected:
	void SetUp() override {
		HostTest::SetUp();
		_cloudclientLocksCreate();
	}
};

struct StoredCase {
	const char *stored; // nullptr: no entry
	int32_t state;
	const char *name;
};

TEST_F(CloudStateTest, ReadsTheStoredTextAsDecimalAndNamesIt) {
	const StoredCase cases[] = {
		{nullptr, 0, "E_CL_CLOUD_STATE_SERVICE_NOT_ENABLED"},
		{"", 0, "E_CL_CLOUD_STATE_SERVICE_NOT_ENABLED"},
		{"5", 5, "E_CL_CLOUD_STATE_LOGIN"},
		{"12", 12, "unknown"},
		{"-1", -1, "unknown"},
		{"abc", 0, "E_CL_CLOUD_STATE_SERVICE_NOT_ENABLED"},
		{"4x", 4, "E_CL_CLOUD_STATE_REGISTERED"},
		// Only three characters are taken.
		{"6789", 678, "unknown"},
	};
	for (const StoredCase &c : cases) {
		SCOPED_TRACE(c.stored ? c.stored : "<no entry>");
		if (c.stored)
			ast_db_put("mgmt", "dwlbrk_state", c.stored);
		else
			ast_db_del("mgmt", "dwlbrk_state");
		EXPECT_EQ(_cloudclientStateGet(), c.state);
		// This must follow the read above, which is what brings the cached copy up to the stored
		// text.
		EXPECT_EQ(_cloudclientCloudStateCached(), c.state);
		EXPECT_STREQ(_cloudclientStateName(_cloudclientStateGet()), c.name);
	}
}

TEST_F(CloudStateTest, NamesEveryStateAndUnknownOutside) {
	const char *names[] = {"E_CL_CLOUD_STATE_SERVICE_NOT_ENABLED", "E_CL_CLOUD_STATE_UNDEF",
		"E_CL_CLOUD_STATE_SERVICE_UNREACHABLE", "E_CL_CLOUD_STATE_SRV_RESET", "E_CL_CLOUD_STATE_REGISTERED",
		"E_CL_CLOUD_STATE_LOGIN", "E_CL_CLOUD_STATE_PEND_LOGIN", "E_CL_CLOUD_STATE_LOGIN_FAIL",
		"E_CL_CLOUD_STATE_LOGIN_TIMEOUT"};
	for (int32_t s = 0; s <= 8; s++)
		EXPECT_STREQ(_cloudclientStateName(s), names[s]);
	for (int32_t s : {9, -1, INT32_MIN, INT32_MAX})
		EXPECT_STREQ(_cloudclientStateName(s), "unknown");
}

TEST_F(CloudStateTest, WriteStoresDecimalAndLeavesTheCachedCopy) {
	ast_db_put("mgmt", "dwlbrk_state", "5");
	ASSERT_EQ(_cloudclientStateGet(), E_CL_CLOUD_STATE_LOGIN);
	_cloudclientRequestStateSet(E_CL_CLOUD_STATE_PEND_LOGIN);
	EXPECT_EQ(dbGet("mgmt", "dwlbrk_state"), "6");
	// Store and cached copy differ here: the store holds "6" while the cached copy stays 5 until
	// the next _cloudclientStateGet.
	EXPECT_EQ(_cloudclientCloudStateCached(), E_CL_CLOUD_STATE_LOGIN);
	EXPECT_EQ(_cloudclientStateGet(), E_CL_CLOUD_STATE_PEND_LOGIN);
	EXPECT_EQ(_cloudclientCloudStateCached(), E_CL_CLOUD_STATE_PEND_LOGIN);
}

// The store's file change counter (bytes 24..27 of the SQLite header): it moves with every
// committed write.
std::string storeChangeCounter(const dwltest::TempRoot &root) {
	return root.read("/var/lib/asterisk/astdb.sqlite3").substr(24, 4);
}

TEST_F(CloudStateTest, WriteOfTheStoredTextLeavesTheStoreAsItIs) {
	// Brings the stored text to "5" before the counter is taken, so that the second set meets
	// identical text.
	_cloudclientRequestStateSet(E_CL_CLOUD_STATE_LOGIN);
	std::string before = storeChangeCounter(root);
	_cloudclientRequestStateSet(E_CL_CLOUD_STATE_LOGIN);
	EXPECT_EQ(dbGet("mgmt", "dwlbrk_state"), "5");
	EXPECT_EQ(storeChangeCounter(root), before) << "no write for the text already stored";

	// Only the exact text counts: a number with other characters after it, or a longer
	// text that starts with it, is replaced.
	for (const char *stored : {"5x", "55", "5555", "05"}) {
		SCOPED_TRACE(stored);
		ast_db_put("mgmt", "dwlbrk_state", stored);
		_cloudclientRequestStateSet(E_CL_CLOUD_STATE_LOGIN);
		EXPECT_EQ(dbGet("mgmt", "dwlbrk_state"), "5");
	}
	// A missing entry must count as different from "5", so the set creates it.
	ast_db_del("mgmt", "dwlbrk_state");
	_cloudclientRequestStateSet(E_CL_CLOUD_STATE_LOGIN);
	EXPECT_EQ(dbGet("mgmt", "dwlbrk_state"), "5");
	// Taken afresh, because the writes since the first reading have moved the counter.
	before = storeChangeCounter(root);
	_cloudclientRequestStateSet(E_CL_CLOUD_STATE_REGISTERED);
	EXPECT_EQ(dbGet("mgmt", "dwlbrk_state"), "4");
	EXPECT_NE(storeChangeCounter(root), before);
}

TEST_F(CloudStateTest, CaFileSetterRefusesPathsThatDoNotFit) {
	ASSERT_TRUE(_cloudclientCaFileSet("/etc/ca/cacert.pem"));
	EXPECT_EQ(_cloudclientCaFileCopy(), "/etc/ca/cacert.pem");
	// The limit is 127 characters: 127 are stored whole, 128 are refused, and the refusal leaves
	// the earlier path in place.
	std::string longest(127, 'a');
	EXPECT_TRUE(_cloudclientCaFileSet(longest.c_str()));
	EXPECT_EQ(_cloudclientCaFileCopy(), longest);
	EXPECT_FALSE(_cloudclientCaFileSet(std::string(128, 'b').c_str()));
	EXPECT_EQ(_cloudclientCaFileCopy(), longest);
}

} // namespace
