// The device database's door query against real SQLite files made in each test's root.
#include "devdb/ifdb.h"

#include "support/device_db.h"
#include "support/host_test.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using dwltest::kDeviceSchema;

class DoorQuery : public dwltest::HostTest {
protected:
	void sql(const std::string &statements) const { db.sql(statements); }
	void door(int id, const std::string &ext, const std::string &name, int video, int app = 1, int kind = 4) const {
		db.door(id, ext, name, video, app, kind);
	}

	// The door query into a 256-byte buffer inside guard bytes that must stay untouched.
	struct Result {
		int ok;
		int rows;
		std::string bytes; // the 256 bytes
	};
	Result query(char fill = 0) {
		std::vector<char> area(256 + 64, '\x5A');
		char *buffer = area.data() + 32;
		std::memset(buffer, fill, 256);
		Result r{};
		r.rows = -1;
		r.ok = ifdb_DoorListGet(buffer, 256, &r.rows);
		for (int i = 0; i < 32; i++) {
			EXPECT_EQ(area[i], '\x5A') << "written before the buffer";
			EXPECT_EQ(area[32 + 256 + i], '\x5A') << "written past the buffer";
		}
		r.bytes.assign(buffer, 256);
		return r;
	}
	// The name fields of the tagged records in a query buffer, one per row.
	static std::vector<std::string> names(const std::string &bytes, int rows) {
		std::vector<std::string> out;
		size_t pos = 0;
		for (int i = 0; i < rows; i++) {
			for (char tag : {'8', '9', ':'}) {
				EXPECT_EQ(bytes[pos], tag);
				std::string text(bytes.c_str() + pos + 1);
				if (tag == '8')
					out.push_back(text);
				pos += text.size() + 2;
			}
		}
		EXPECT_EQ(bytes[pos], '\0') << "the buffer ends in an empty field";
		return out;
	}

	dwltest::DeviceDb db{root};
};

TEST_F(DoorQuery, TwoDoorsGiveTheTaggedByteSequence) {
	sql(kDeviceSchema);
	door(1, "**305", "Haust\xC3\xBCr", 1);
	door(2, "**306", "Garage", 0);
	door(3, "**307", "Licht", 1, 1, 2); // not a door station
	door(4, "**308", "Keller", 1, 0);   // not offered to the application
	ASSERT_NE(ifdb_DbOpen(), nullptr);

	Result r = query('\x7F');
	EXPECT_EQ(r.ok, 1);
	EXPECT_EQ(r.rows, 2);
	const std::string expected("8Haust\xFCr\0"
				   "9**305\0"
				   ":yes\0"
				   "8Garage\0"
				   "9**306\0"
				   ":no\0"
				   "\0",
		41);
	EXPECT_EQ(r.bytes.substr(0, expected.size()), expected);
	EXPECT_EQ(r.bytes[expected.size()], '\x7F') << "nothing written behind the closing zero";
}

TEST_F(DoorQuery, NoDoorForTheApplicationLeavesTheBufferAsItWas) {
	sql(kDeviceSchema);
	door(1, "**305", "Haustuer", 1, 0);
	ifdb_DbOpen();
	Result r = query('\x11');
	EXPECT_EQ(r.ok, 1);
	EXPECT_EQ(r.rows, 0);
	EXPECT_EQ(r.bytes, std::string(256, '\x11'));
}

// Names as stored (UTF-8 or not) and the name field the door query gives for them.
struct NameCase {
	const char *what;
	std::string stored;
	std::string expected;
};

TEST_F(DoorQuery, NamesComeOutInLatin9) {
	const NameCase cases[] = {
		{"euro sign", "Tor \xE2\x82\xAC", "Tor \xA4"},
		{"U+0107 has no Latin-9 byte", "Ku\xC4\x87" "a", "Kua"},
		{"Latin-9 additions", "\xC5\xA0\xC5\xBD\xC5\x93\xC5\xB8", "\xA6\xB4\xBD\xBE"},
		{"100 ASCII characters keep 78", std::string(100, 'n'), std::string(78, 'n')},
		{"exactly 78 bytes", std::string(78, 'm'), std::string(78, 'm')},
		{"ends in a cut sequence", "Tor\xC3", "Tor"},
		{"ends in a cut three-byte sequence", "Tor\xE2\x82", "Tor"},
		{"cut at 78 inside a character", std::string(77, 'a') + "\xC3\xBC" "b", std::string(77, 'a')},
		{"cut at 78 inside a three-byte character", std::string(76, 'a') + "\xE2\x82\xAC", std::string(76, 'a')},
		{"whole character before the cut", std::string(76, 'a') + "\xC3\xBC" "bb", std::string(76, 'a') + "\xFC"},
		{"lone continuation byte", "A\x85" "B", "AB"},
		{"not UTF-8 at all (Latin-1 byte)", "M\xFC" "hle", "M"},
		{"empty", "", ""},
	};
	sql(kDeviceSchema);
	int id = 0;
	for (const auto &c : cases) {
		id++;
		door(id, "**3" + std::to_string(id), c.stored, 0);
	}
	ifdb_DbOpen();

	// Few cases fit into one buffer; ask one at a time through the ID.
	for (size_t i = 0; i < std::size(cases); i++) {
		sql("UPDATE tbl_dwellodev2 SET app = (ID = " + std::to_string(i + 1) + ");");
		Result r = query();
		ASSERT_EQ(r.rows, 1) << cases[i].what;
		auto got = names(r.bytes, r.rows);
		EXPECT_EQ(got[0], cases[i].expected) << cases[i].what;
	}
}

TEST_F(DoorQuery, NullValuesReadAsEmptyTexts) {
	sql(std::string(kDeviceSchema) + "INSERT INTO tbl_dwellodev2 (ID, kind, app) VALUES (1, 4, 1);");
	ifdb_DbOpen();
	Result r = query();
	EXPECT_EQ(r.ok, 1);
	ASSERT_EQ(r.rows, 1);
	EXPECT_EQ(r.bytes.substr(0, 10), std::string("8\0" "9\0" ":no\0" "\0", 10));
}

TEST_F(DoorQuery, RowsThatDoNotFitAreLeftOutAndNotCounted) {
	sql(kDeviceSchema);
	// Rows of 78 + 2 + 7 + 5 = 92 bytes: two fit into 256 bytes, the third does not.
	for (int i = 1; i <= 5; i++)
		door(i, "**30" + std::to_string(i), std::string(90, static_cast<char>('a' + i)), i % 2);
	ifdb_DbOpen();
	Result r = query();
	EXPECT_EQ(r.ok, 1);
	ASSERT_EQ(r.rows, 2);
	auto got = names(r.bytes, r.rows);
	EXPECT_EQ(got[0], std::string(78, 'b'));
	EXPECT_EQ(got[1], std::string(78, 'c'));
	EXPECT_TRUE(pbxhost::log_wait("door list full after 2 doors", 0));

	// A later short row is not taken in behind the gap either: the order stays.
	sql("UPDATE tbl_dwellodev2 SET name = 'x' WHERE ID = 5;");
	r = query();
	EXPECT_EQ(r.rows, 2);
}

// A row that needs exactly the bytes left is taken, its closing zero in the buffer's last byte;
// one that needs a byte more is left out, and nothing is written past the buffer.
TEST_F(DoorQuery, ARowNeedingExactlyTheBytesLeftFitsAndOneByteMoreDoesNot) {
	// Two rows of 80 + 7 + 4 = 91 bytes leave 74; a third with "**307", "no" and a name of n
	// bytes needs n + 2 + 7 + 4 + 1 = n + 14.
	const struct {
		size_t nameLen;
		int rows;
	} cases[] = {{60, 3}, {61, 2}};
	sql(kDeviceSchema);
	door(1, "**305", std::string(78, 'a'), 0);
	door(2, "**306", std::string(78, 'b'), 0);
	door(3, "**307", "", 0);
	ifdb_DbOpen();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.nameLen);
		sql("UPDATE tbl_dwellodev2 SET name = '" + std::string(c.nameLen, 'c') + "' WHERE ID = 3;");
		Result r = query('\x33');
		ASSERT_EQ(r.rows, c.rows);
		auto got = names(r.bytes, r.rows);
		if (c.rows == 3) {
			EXPECT_EQ(got[2], std::string(c.nameLen, 'c'));
			EXPECT_EQ(r.bytes[255], '\0') << "the closing zero in the last byte";
			EXPECT_EQ(r.bytes[254], '\0');
		} else {
			EXPECT_EQ(r.bytes.substr(183), std::string(256 - 183, '\x33')) << "nothing of the third row";
		}
	}
}

TEST_F(DoorQuery, ANumberLongerThanTheBufferIsLeftOut) {
	sql(kDeviceSchema);
	door(1, std::string(300, '7'), "Tor", 1);
	door(2, "**306", "Garage", 0);
	ifdb_DbOpen();
	Result r = query('\x44');
	EXPECT_EQ(r.ok, 1);
	EXPECT_EQ(r.rows, 0);
	EXPECT_EQ(r.bytes, std::string(256, '\x44'));
}

TEST_F(DoorQuery, MissingDatabaseIsCreatedAndTheQueryFails) {
	ASSERT_FALSE(root.exists("/data/mgnt.db"));
	ASSERT_NE(ifdb_DbOpen(), nullptr);
	EXPECT_EQ(ifdb_DbOpen(), ifdb_DbOpen()) << "one connection only";
	testing::internal::CaptureStdout();
	Result r = query('\x22');
	std::string out = testing::internal::GetCapturedStdout();
	EXPECT_EQ(r.ok, 0);
	EXPECT_EQ(r.rows, 0);
	EXPECT_EQ(out, "Error: no such table: tbl_dwellodev2\n");
	EXPECT_EQ(r.bytes, std::string(256, '\x22'));
	EXPECT_TRUE(root.exists("/data/mgnt.db"));
}

TEST_F(DoorQuery, TablesOfAnotherShape) {
	// Too few columns to hold name and video at their places: no door, no crash.
	sql("CREATE TABLE tbl_dwellodev2 (ID INTEGER PRIMARY KEY, kind INTEGER, app INTEGER, ext TEXT);"
	    "INSERT INTO tbl_dwellodev2 VALUES (1, 4, 1, '**305');");
	ifdb_DbOpen();
	Result r = query();
	EXPECT_EQ(r.ok, 1);
	EXPECT_EQ(r.rows, 0);
	EXPECT_TRUE(pbxhost::log_wait("tbl_dwellodev2 has 4 columns", 0));
	ifdb_DbClose();

	// Without the columns of the query's condition the statement fails.
	sql("DROP TABLE tbl_dwellodev2; CREATE TABLE tbl_dwellodev2 (ID INTEGER, ext TEXT);");
	ifdb_DbOpen();
	testing::internal::CaptureStdout();
	r = query();
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: no such column: kind\n");
	EXPECT_EQ(r.ok, 0);
	EXPECT_EQ(r.rows, 0);
	ifdb_DbClose();

	// Further columns behind the nine are not read.
	sql("DROP TABLE tbl_dwellodev2;"
	    "CREATE TABLE tbl_dwellodev2 (ID INTEGER PRIMARY KEY, ext TEXT, kind INTEGER, name TEXT, video INTEGER,"
	    " audio INTEGER, scope INTEGER, app INTEGER, aaid INTEGER, extra TEXT, more BLOB);"
	    "INSERT INTO tbl_dwellodev2 VALUES (1, '**305', 4, 'Tor', 1, 1, 0, 1, 0, 'x', NULL);");
	ifdb_DbOpen();
	r = query();
	EXPECT_EQ(r.rows, 1);
	EXPECT_EQ(r.bytes.substr(0, 18), std::string("8Tor\0" "9**305\0" ":yes\0" "\0", 18));
}

TEST_F(DoorQuery, NoConnectionNeverReachesSqlite) {
	sql(kDeviceSchema);
	door(1, "**305", "Tor", 1);
	ifdb_DbOpen();
	ifdb_DbClose();
	Result r = query('\x33');
	EXPECT_EQ(r.ok, 0);
	EXPECT_EQ(r.rows, 0);
	EXPECT_EQ(ifdb_SqlExec("SELECT 1", nullptr, nullptr), 0);
	// Close makes a later open open the file again.
	ifdb_DbOpen();
	EXPECT_EQ(query().rows, 1);
}

TEST(Latin9Conversion, Utf8ToLatin9) {
	struct Case {
		const char *what;
		std::string in;
		std::string out;
	} cases[] = {
		{"ASCII and zero bytes are copied", std::string("a\0b", 3), std::string("a\0b", 3)},
		{"two-byte sequence", "\xC3\xA9", "\xE9"},
		{"overlong form is not rejected", "\xC1\x81", "A"},
		{"four-byte character outside Latin-9", "a\xF0\x9F\x98\x80" "b", "ab"},
		{"invalid follower: the sequence's length is skipped", "\xC3" "AB", "B"},
		{"0xFE and 0xFF are skipped", "\xFE\xFF" "c", "c"},
		{"sequence reaching the end stops the conversion", "ab\xE2\x82", "ab"},
		{"five- and six-byte forms", "\xF8\x80\x80\x81\x81" "\xFC\x80\x80\x80\x81\x81" "z", "AAz"},
	};
	for (const auto &c : cases) {
		std::vector<char> buf(c.in.begin(), c.in.end());
		buf.push_back('\x7E');
		int n = ifdb_Utf8ToLatin9(buf.data(), buf.data(), c.in.size());
		EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(n)), c.out) << c.what;
		EXPECT_EQ(buf[static_cast<size_t>(n)], '\0') << c.what;
	}
}

TEST(Latin9Conversion, CodePoints) {
	const std::pair<uint32_t, int> cases[] = {
		{0x41, 0x41}, {0xA4, 0xA4}, {0xFF, 0xFF}, {0x20AC, 0xA4}, {0x0160, 0xA6}, {0x0161, 0xA8}, {0x017D, 0xB4},
		{0x017E, 0xB8}, {0x0152, 0xBC}, {0x0153, 0xBD}, {0x0178, 0xBE}, {0x0107, 256}, {0x100, 256}, {0x1F600, 256},
	};
	for (auto [codePoint, byte] : cases)
		EXPECT_EQ(ifdb_UnicodeToLatin9(codePoint), byte) << std::hex << codePoint;
}

} // namespace
