// The door list body and the door digit lists, built from real device database files.
#include "content/door_list.h"
#include "content/latin9_utf8.h"

#include "devdb/ifdb.h"
#include "state/cloud_client.h"
#include "tasks/task.h"

#include "support/device_db.h"
#include "support/gateway_test.h"
#include "support/task_ptr.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using dwltest::TaskPtr;

// Each test fills a real device database, runs the loader through load() and compares the whole
// body as text with what list() and entry() build, so field order and blanks count too.
class DoorList : public dwltest::GatewayTest {
protected:
	void SetUp() override {
		GatewayTest::SetUp();
		sql(dwltest::kDeviceSchema);
	}

	void sql(const std::string &statements) const { db.sql(statements); }
	// Rows with app 0 stay out of the door list, so the default of 1 makes a listed door.
	void door(int id, const std::string &ext, const std::string &name, int video, int app = 1) const {
		db.door(id, ext, name, video, app);
	}

	// A door list task with the zeroed 512-byte block of the body dispatch.
	static TaskPtr task() {
		TaskPtr t(static_cast<st_Task *>(std::calloc(1, sizeof(st_Task))));
		t->e_Task = E_TASK_DOOR_LIST_PUSH;
		t->psz_Body = static_cast<char *>(std::calloc(1, 512));
		return t;
	}
	// Rows must be inserted before this call, which reads them. The body is copied into the
	// returned string because the task goes out of scope here; a null body comes back as "". The
	// result is checked with EXPECT because ASSERT cannot be used in a function that returns a
	// value.
	std::string load(int expectResult = 0) {
		ifdb_DbOpen();
		TaskPtr t = task();
		EXPECT_EQ(_dwlBrokerDoorListLoad(t.get()), expectResult);
		return t->psz_Body ? t->psz_Body : "";
	}
	// Name and number go in unescaped, so a test with quotes or control characters has to pass
	// them in their JSON form.
	static std::string entry(int id, const std::string &name, const std::string &number, bool video) {
		return "{\"id\":" + std::to_string(id) + ",\"name\":\"" + name + "\",\"number\":\"" + number +
		       "\",\"hasAudio\":true,\"hasVideo\":" + (video ? "true" : "false") + "}";
	}
	static std::string list(const std::vector<std::string> &entries) {
		std::string body = "{\"udid\":\"0123456789\", \"doors\":[";
		for (size_t i = 0; i < entries.size(); i++)
			body += (i ? "," : "") + entries[i];
		return body + "]}";
	}
	static std::pair<std::string, std::string> digits() {
		// Room for 14 characters and the terminating zero, the limit
		// DigitListsHoldFourteenCharacters checks.
		char video[15], audio[15];
		_dwlBrokerDoorDigitsGet(video, audio);
		return {video, audio};
	}

	// Built from the inherited root, which exists by then because base classes are constructed
	// before members.
	dwltest::DeviceDb db{root};
};

TEST_F(DoorList, VideoDoorAndAudioDoor) {
	door(1, "**305", "Haust\xC3\xBCr", 1);
	door(2, "**306", "Garage", 0);
	// The fifth character of the number is the digit: "**305" puts 5 in the video list, "**306"
	// puts 6 in the audio list.
	EXPECT_EQ(load(), list({entry(1, "Haust\xC3\xBCr", "**305", true), entry(2, "Garage", "**306", false)}));
	EXPECT_TRUE(pbxhost::log_wait("Entry number: 2", 0));
	EXPECT_EQ(digits(), std::make_pair(std::string("5"), std::string("6")));
}

TEST_F(DoorList, NoDoorGivesTheEmptyList) {
	door(1, "**305", "Tor", 1, 0);
	// Digit lists of an earlier build go.
	std::strcpy(gst_CloudClient.sz_VideoDoors, "57");
	std::strcpy(gst_CloudClient.sz_AudioDoors, "6");
	EXPECT_EQ(load(), "{\"udid\":\"0123456789\", \"doors\":[]}");
	EXPECT_TRUE(pbxhost::log_wait("Entry number: 0", 0));
	EXPECT_EQ(digits(), std::make_pair(std::string(), std::string()));
}

TEST_F(DoorList, MissingTableGivesTheEmptyList) {
	sql("DROP TABLE tbl_dwellodev2;");
	// Whatever the query on the dropped table prints is captured and discarded; load() still
	// expects result 0.
	testing::internal::CaptureStdout();
	std::string body = load();
	testing::internal::GetCapturedStdout();
	EXPECT_EQ(body, "{\"udid\":\"0123456789\", \"doors\":[]}");
}

TEST_F(DoorList, DoorDigits) {
	door(1, "**305", "A", 1);
	door(2, "**315", "B", 1);  // same fifth character: entered once
	door(3, "**3051", "C", 1); // tail "51" is not in "5": another 5
	door(4, "**30", "D", 0);   // no fifth character: not entered
	door(5, "**307", "E", 0);
	load();
	// Video goes from "5" (door 1) to "55" (door 3), while door 2 adds nothing; audio gets only
	// the 7 of door 5.
	EXPECT_EQ(digits(), std::make_pair(std::string("55"), std::string("7")));
}

TEST_F(DoorList, DigitListsHoldFourteenCharacters) {
	// Short rows so that twenty doors fit into the query buffer.
	std::string chars = "0123456789abcdefghij";
	for (int i = 0; i < 20; i++)
		door(i + 1, std::string("1234") + chars[static_cast<size_t>(i)], "", 1);
	ifdb_DbOpen();
	TaskPtr t = task();
	ASSERT_EQ(_dwlBrokerDoorListLoad(t.get()), 0);
	auto [video, audio] = digits();
	// The rows in the buffer decide how many doors there are; each adds its own character.
	size_t doors = 0;
	// The p++ steps past the start of each match, otherwise strstr would find the same entry for
	// ever.
	for (const char *p = t->psz_Body; (p = std::strstr(p, "\"id\":")); p++)
		doors++;
	EXPECT_EQ(video, chars.substr(0, std::min<size_t>(doors, 14)));
	EXPECT_EQ(audio, "") << "nothing written past the video list";
	// With 14 doors or fewer the limit would never be reached and the checks above would prove
	// nothing about it.
	EXPECT_GT(doors, 14u);
}

TEST_F(DoorList, NamesAndNumbersAreEscaped) {
	// The literal is split before the d because a hex escape takes in every hex digit that
	// follows; the same holds for "\x01" "2" below.
	door(1, "**3\"5", "Tor \"Nord\" \\ S\xC3\xBC" "d", 1);
	door(2, "**306", "Zeile\x01" "2\t", 0);
	EXPECT_EQ(load(), list({entry(1, "Tor \\\"Nord\\\" \\\\ S\xC3\xBC" "d", "**3\\\"5", true),
			      entry(2, "Zeile\\u00012\\t", "**306", false)}));
}

TEST_F(DoorList, EuroSignAndUmlautComeBackAsUtf8) {
	// The euro sign and the S with caron exist in ISO 8859-15 but not in ISO 8859-1, so a
	// conversion that treated the bytes as the latter would fail here.
	door(1, "**305", "\xE2\x82\xAC-T\xC3\xBCr \xC5\xA0", 1);
	EXPECT_EQ(load(), list({entry(1, "\xE2\x82\xAC-T\xC3\xBCr \xC5\xA0", "**305", true)}));
}

TEST_F(DoorList, LongFirstEntryGrowsTheBodyOnce) {
	// 39 umlauts: 78 bytes in the database, 39 in the query buffer, 78 in the body.
	std::string name;
	for (int i = 0; i < 39; i++)
		name += "\xC3\xBC";
	std::vector<std::string> entries;
	for (int i = 1; i <= 4; i++) {
		door(i, "**30" + std::to_string(i), name, i == 1);
		entries.push_back(entry(i, name, "**30" + std::to_string(i), i == 1));
	}
	std::string body = load();
	EXPECT_EQ(body, list(entries));
	// The head takes 31 bytes, the entries 145 and three times 146, the commas 3 and the end 2:
	// 619 bytes, more than the 512 of the first block.
	EXPECT_GT(body.size(), 512u);
	EXPECT_TRUE(pbxhost::log_wait("+++++++ reallocate memories for body:", 0));
}

TEST_F(DoorList, LaterEntriesLongerThanTheFirstStayInsideTheBlock) {
	std::string name;
	for (int i = 0; i < 39; i++)
		name += "\xC3\xBC";
	std::vector<std::string> entries;
	// A one-letter name makes the first entry much shorter than the three that follow, so a size
	// estimated from it says little about them.
	door(1, "**301", "A", 0);
	entries.push_back(entry(1, "A", "**301", false));
	for (int i = 2; i <= 4; i++) {
		door(i, "**30" + std::to_string(i), name, 1);
		entries.push_back(entry(i, name, "**30" + std::to_string(i), true));
	}
	std::string body = load();
	EXPECT_EQ(body, list(entries));
	EXPECT_FALSE(pbxhost::log_wait("+++++++ reallocate memories", 0)) << "the estimate after the first door stays below 512";
}

TEST_F(DoorList, TaskWithoutBodyGetsOne) {
	door(1, "**305", "Tor", 1);
	ifdb_DbOpen();
	// The zeroed task has a null psz_Body, so the loader has to allocate the block itself.
	TaskPtr t(static_cast<st_Task *>(std::calloc(1, sizeof(st_Task))));
	ASSERT_EQ(_dwlBrokerDoorListLoad(t.get()), 0);
	EXPECT_EQ(std::string(t->psz_Body), list({entry(1, "Tor", "**305", true)}));
}

// ISO 8859-15 bytes and their UTF-8 form.
TEST(Latin9ToUtf8, EveryRangeOfTheTable) {
	// Eight bytes, A4, A6, A8, B4, B8, BC, BD and BE, have their own characters in ISO 8859-15.
	// The others from 80 to BF become C2 and the same byte; from C0 on it is C3 and the byte less
	// 40 hex, so FC gives C3 BC.
	struct Case {
		std::string in;
		std::string out;
	} cases[] = {
		{"Tor 1", "Tor 1"},
		{"\xA4", "\xE2\x82\xAC"},
		{"\xA6\xA8\xB4\xB8\xBC\xBD\xBE", "\xC5\xA0\xC5\xA1\xC5\xBD\xC5\xBE\xC5\x92\xC5\x93\xC5\xB8"},
		{"\x80\xA0\xA5\xBF", "\xC2\x80\xC2\xA0\xC2\xA5\xC2\xBF"},
		{"\xC0\xDF\xFC\xFF", "\xC3\x80\xC3\x9F\xC3\xBC\xC3\xBF"},
		{"", ""},
		{std::string(100, '\xA4'), [] {
			 std::string s;
			 // The euro sign is the longest case, three bytes for one: 100 bytes in must give 300
			 // out without overrunning the result.
			 for (int i = 0; i < 100; i++)
				 s += "\xE2\x82\xAC";
			 return s;
		 }()},
	};
	for (const auto &c : cases) {
		char *out = _latin9ToUtf8(c.in.c_str());
		ASSERT_NE(out, nullptr);
		EXPECT_EQ(std::string(out), c.out);
		std::free(out);
	}
	// A null input gives an allocated empty string, not null, so the caller frees the result in
	// the same way.
	char *none = _latin9ToUtf8(nullptr);
	ASSERT_NE(none, nullptr);
	EXPECT_STREQ(none, "");
	std::free(none);
}

} // namespace
