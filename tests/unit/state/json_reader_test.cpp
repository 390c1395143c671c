// The JSON field reader: values found by key search, never a byte read outside the answer.
#include "state/json_reader.h"

#include "state/cloud_client.h"
#include "support/gateway_test.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// Feeds answers to the JSON readers as a start and an end pointer and checks the value, the
// returned position and the log. The readers search for the key's text rather than parse the
// structure, so the tables pin down what that search yields on odd input. The string and number
// tables and the list tests build on this fixture, whose answer() must be called before end(). The
// list reader puts its result into gst_CloudClient, from where the count and the names are read
// back.
class JsonReader : public dwltest::GatewayTest {
protected:
	// The answer in a heap block of exactly its size (no terminating zero), so that a read
	// past its end is caught by AddressSanitizer.
	const char *answer(const std::string &text) {
		// Replacing the block frees the earlier answer, so pointers from a previous call are dead
		// after this.
		block.reset(new char[text.size() ? text.size() : 1]);
		std::memcpy(block.get(), text.data(), text.size());
		size = text.size();
		return block.get();
	}
	const char *end() const { return block.get() + size; }

	std::unique_ptr<char[]> block;
	size_t size = 0;
};

struct StringCase {
	const char *name;
	const char *text;
	const char *key;
	const char *value;     // expected destination
	// Counts from the start of the answer to the first byte of the value: in {"sts":"abc"} the
	// letter a is at 8. With -1 the reader must return nullptr.
	int offset;            // expected result offset, -1 for none
	const char *logged;    // expected log text, or null
};

// GoogleTest calls this to print a parameter, so a failure shows the case name instead of raw
// bytes.
void PrintTo(const StringCase &c, std::ostream *os) { *os << c.name; }

class JsonStringCases : public JsonReader, public testing::WithParamInterface<StringCase> {};

TEST_P(JsonStringCases, ReadsValue) {
	const StringCase &c = GetParam();
	const char *start = answer(c.text);
	// The old text proves that the reader clears the destination on failure too, where the
	// expected value is "".
	char dest[80] = "dirty";
	const char *at = _cloudclientJsonString(start, end(), c.key, dest);
	EXPECT_STREQ(dest, c.value);
	if (c.offset < 0) {
		EXPECT_EQ(at, nullptr);
	} else {
		EXPECT_EQ(at, start + c.offset);
	}
	if (c.logged) {
		EXPECT_TRUE(pbxhost::log_wait(c.logged, 2000)) << c.logged;
	}
}

// After the key, quotes, colons and blanks are skipped, and the value then runs to the next quote.
// So 5060 without quotes takes its comma along, and an empty value followed by another key yields
// ",". The search for sts also hits the end of "hosts" when that comes first. A value with no
// closing quote is dropped, and the number in "out of buffer" is the count of bytes passed: 3 for
// abc.
INSTANTIATE_TEST_SUITE_P(Table, JsonStringCases,
	testing::Values(
		StringCase{"quoted", R"({"sts":"abc"})", "sts", "abc", 8, nullptr},
		StringCase{"inside_other_key", R"({"hosts":"h1","sts":"s1"})", "sts", "h1", 10, nullptr},
		StringCase{"unquoted_number", R"({"sipPort":5060,"sipHost":"h"})", "sipPort", "5060,", 11, nullptr},
		StringCase{"empty_then_key", R"({"sts":"","x":"y"})", "sts", ",", 9, nullptr},
		StringCase{"empty_then_brace", R"({"sts":""})", "sts", "", -1, "out of buffer 1"},
		StringCase{"key_at_end", R"({"a":"b","sts)", "sts", "", -1, "out of buffer 0"},
		StringCase{"only_separators", R"({"sts": "  )", "sts", "", -1, "_cloudclientJsonSkip: out of buffer"},
		StringCase{"unterminated", R"({"sts":"abc)", "sts", "", -1, "out of buffer 3"},
		StringCase{"blanks_around_colon", R"({"sts" : "v"})", "sts", "v", 10, nullptr},
		StringCase{"tab_not_skipped", "{\"sts\":\t\"v\"}", "sts", "\t", 7, nullptr},
		StringCase{"missing", R"({"a":"b"})", "sts", "", -1, "Did not found 'sts' in buffer with content '{\"a\":\"b\"}'"},
		StringCase{"empty_answer", "", "sts", "", -1, "Did not found 'sts'"}),
	[](const testing::TestParamInfo<StringCase> &i) { return std::string(i.param.name); });

TEST_F(JsonReader, MissingKeyMessageMasksSecrets) {
	const char *start = answer(R"({"sts":"SECRETSTS","sipPassword":"SECRETPW","doortanx":"TANX","x":1})");
	char dest[80];
	EXPECT_EQ(_cloudclientJsonString(start, end(), "nonexistent", dest), nullptr);
	ASSERT_TRUE(pbxhost::log_wait("Did not found 'nonexistent'", 2000));
	// The message quotes the answer, so each line in the log is searched for the secret values.
	for (const std::string &line : pbxhost::log_lines()) {
		EXPECT_EQ(line.find("SECRETSTS"), std::string::npos) << line;
		EXPECT_EQ(line.find("SECRETPW"), std::string::npos) << line;
		EXPECT_EQ(line.find("TANX"), std::string::npos) << line;
	}
}

TEST_F(JsonReader, ValueIsCutToTheDestination) {
	std::string longValue(300, 'v');
	const char *start = answer("{\"imageId\":\"" + longValue + "\"}");
	char small[20];
	// Filled without a zero byte, so the terminator found afterwards must come from the reader.
	std::memset(small, 'x', sizeof small);
	// The call passes no size, so the limit comes from the array itself: 19 characters and the
	// zero in 20 bytes. The returned position is still the start of the value, at offset 12.
	EXPECT_EQ(_cloudclientJsonString(start, end(), "imageId", small), start + 12);
	EXPECT_EQ(std::string(small), std::string(19, 'v'));
}

TEST_F(JsonReader, KeySearchStopsAtZeroByte) {
	// The explicit length is needed because the literal holds a zero byte: 7 bytes, the zero and
	// 11 more make 19. The key lies inside the bounds but behind the zero, where the search does
	// not go.
	std::string text("{\"a\":1}\0{\"sts\":\"x\"}", 19);
	const char *start = answer(text);
	char dest[80];
	EXPECT_EQ(_cloudclientJsonString(start, end(), "sts", dest), nullptr);
	int32_t n = 7;
	EXPECT_FALSE(_cloudclientJsonNumber(start, end(), "sts", &n));
}

struct NumberCase {
	const char *name;
	const char *text;
	bool found;
	int32_t value;
	// Tells a real 0 from a value without digits, which also reads as 0.
	bool digits;
};

void PrintTo(const NumberCase &c, std::ostream *os) { *os << c.name; }

class JsonNumberCases : public JsonReader, public testing::WithParamInterface<NumberCase> {};

TEST_P(JsonNumberCases, ReadsNumber) {
	const NumberCase &c = GetParam();
	const char *start = answer(c.text);
	int32_t value = 12345;
	// Starts as the opposite of the expected result, so the check passes only if the reader sets
	// it.
	bool digits = !c.digits;
	EXPECT_EQ(_cloudclientJsonNumber(start, end(), "statuscode", &value, &digits), c.found);
	if (c.found) {
		EXPECT_EQ(value, c.value);
		EXPECT_EQ(digits, c.digits);
	}
}

// A found key counts as success even when its value is a word; then the number is 0 and digits is
// false. Values beyond 32 bits stop at INT32_MAX or INT32_MIN. Unlike a string, a number may run
// up to the end of the answer: -12 is accepted there.
INSTANTIATE_TEST_SUITE_P(Table, JsonNumberCases,
	testing::Values(NumberCase{"plain", R"({"statuscode":0})", true, 0, true},
		NumberCase{"blank_negative", R"({"statuscode": -4})", true, -4, true},
		NumberCase{"quoted", R"({"statuscode":"-4"})", true, -4, true},
		NumberCase{"spaces_around_colon", R"({"statuscode" : -7 })", true, -7, true},
		NumberCase{"word", R"({"statuscode":"abc"})", true, 0, false},
		NumberCase{"true", R"({"statuscode":true})", true, 0, false},
		NumberCase{"sign_only", R"({"statuscode":"-x"})", true, 0, false},
		NumberCase{"plus", R"({"statuscode":+3})", true, 3, true},
		NumberCase{"huge", R"({"statuscode":99999999999999999999})", true, INT32_MAX, true},
		NumberCase{"huge_negative", R"({"statuscode":-99999999999999999999})", true, INT32_MIN, true},
		NumberCase{"missing", R"({"status":0})", false, 0, false},
		NumberCase{"key_at_end", R"({"statuscode)", false, 0, false},
		NumberCase{"only_separators", R"({"statuscode": ")", false, 0, false},
		NumberCase{"digits_to_end", R"({"statuscode":-12)", true, -12, true}),
	[](const testing::TestParamInfo<NumberCase> &i) { return std::string(i.param.name); });

class JsonList : public JsonReader {
protected:
	int read(const std::string &text) {
		const char *start = answer(text);
		return _cloudclientJsonStringList(start, end(), "missingImageData");
	}
	int32_t count() { return _cloudclientMissingImageCntGet(); }
	std::string entry(int i) { return gst_CloudClient.sz_MissingImages[i]; }
};

TEST_F(JsonList, TwoNames) {
	EXPECT_EQ(read(R"({"statuscode":0,"missingImageData":["img-1","img-2"]})"), 0);
	EXPECT_EQ(count(), 2);
	EXPECT_EQ(entry(0), "img-1");
	EXPECT_EQ(entry(1), "img-2");
}

TEST_F(JsonList, EmptyListAndMissingKey) {
	gst_CloudClient.i32_MissingImageCnt = 3;
	// Both answers return -1, but only the present, empty list resets the count; the missing key
	// leaves it at 3.
	EXPECT_EQ(read(R"({"statuscode":0})"), -1);
	EXPECT_EQ(count(), 3) << "an answer without the key keeps the previous list";
	EXPECT_EQ(read(R"({"missingImageData":[]})"), -1);
	EXPECT_EQ(count(), 0);
}

TEST_F(JsonList, LongNameIsCutAndNextReadCorrectly) {
	std::string longName(60, 'n');
	// A name keeps 44 characters, yet reading goes on after all 60, so the second name is found in
	// its right place.
	EXPECT_EQ(read("{\"missingImageData\":[\"" + longName + "\",\"img-2\"]}"), 0);
	EXPECT_TRUE(pbxhost::log_wait("Image name length truncated from 60 to 44", 2000));
	EXPECT_EQ(count(), 2);
	EXPECT_EQ(entry(0), std::string(44, 'n'));
	EXPECT_EQ(entry(1), "img-2");
}

TEST_F(JsonList, AtMostFiftyNames) {
	std::string list = "{\"missingImageData\":[";
	// Builds img-0 to img-50, one more than the list holds. The last is dropped and the read still
	// succeeds.
	for (int i = 0; i < 51; ++i)
		list += (i ? ",\"img-" : "\"img-") + std::to_string(i) + "\"";
	list += "]}";
	EXPECT_EQ(read(list), 0);
	EXPECT_EQ(count(), 50);
	EXPECT_EQ(entry(49), "img-49");
}

// With no closing bracket the reader goes on to its limit of 50 entries. The unfinished second
// name is not kept, so entry 1 and the last entry are empty although they are counted.
TEST_F(JsonList, UnterminatedListFillsEmptyEntries) {
	EXPECT_EQ(read(R"({"missingImageData":["img-1","img-)"), 0);
	EXPECT_EQ(count(), 50);
	EXPECT_EQ(entry(0), "img-1");
	EXPECT_EQ(entry(1), "");
	EXPECT_EQ(entry(49), "");
}

TEST_F(JsonList, CopyGivesTheList) {
	read(R"({"missingImageData":["a-1","b-2"]})");
	// The shape matches the list: 50 names of 44 characters and a terminating zero.
	char copy[50][45];
	EXPECT_EQ(_cloudclientMissingImagesCopy(copy), 2);
	EXPECT_STREQ(copy[1], "b-2");
}

} // namespace
