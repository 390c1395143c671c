// Masking of secret values in traced texts: whatever the field reader would take as the value
// of a secret key, and the whole JSON value of the key, never appear in the masked text.
#include "state/json_reader.h"
#include "common/secret_mask.h"

#include "support/gateway_test.h"

#include <cstring>
#include <string>

namespace {

struct MaskCase {
	const char *name;
	const char *text;
	const char *masked;
	const char *const *keys = kAnswerSecretKeys;
};

void PrintTo(const MaskCase &c, std::ostream *os) { *os << c.name; }

class SecretMask : public dwltest::GatewayTest, public testing::WithParamInterface<MaskCase> {};

TEST_P(SecretMask, HidesWhatTheReaderReads) {
	const MaskCase &c = GetParam();
	size_t len = std::strlen(c.text);
	char out[512];
	_cloudclientSecretMask(c.text, len, c.keys, out, sizeof out);
	EXPECT_STREQ(out, c.masked);
	for (const char *const *key = c.keys; *key; ++key) {
		char value[512] = {};
		// (A single character, such as the comma after a key's text inside a value, is no
		// secret and may stand elsewhere in the text.)
		if (_cloudclientJsonString(c.text, c.text + len, *key, value) && std::strlen(value) > 1) {
			EXPECT_EQ(std::string(out).find(value), std::string::npos) << *key << " value " << value;
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Table, SecretMask,
	testing::Values(MaskCase{"quoted", R"({"statuscode":0,"sts":"U0VDUkVU"})", R"({"statuscode":0,"sts":"********"})"},
		MaskCase{"blanks", R"({"sts" : "U0VDUkVU" })", R"({"sts" : "********" })"},
		MaskCase{"no_colon", R"({"sts" "U0VDUkVU"})", R"({"sts" "********"})"},
		MaskCase{"no_colon_no_blank", R"({"sts""U0VDUkVU"})", R"({"sts""********"})"},
		MaskCase{"two_colons", R"({"sts"::"U0VDUkVU"})", R"({"sts":********"})"},
		MaskCase{"unquoted", R"({"sipPassword":secret pass,"x":"y"})", R"({"sipPassword":********"x":"y"})"},
		MaskCase{"inside_other_key", R"({"hosts":"h1","sts":"s1"})", R"({"hosts":"********","sts":"********"})"},
		// The reader would take the comma as the value of sts, were this its first occurrence.
		MaskCase{"word_in_a_value", R"({"name":"sts","doortanx":"T1"})", R"({"name":"sts"********"doortanx":"********"})"},
		MaskCase{"unterminated", R"({"lighttanx":"T1)", R"({"lighttanx":"********)"},
		MaskCase{"no_secret", R"({"statuscode":-4})", R"({"statuscode":-4})"},
		MaskCase{"line_feed_and_tabs", "{\"statuscode\":0,\"sts\":\n\t\t\"U0VDUkVU\"}", "{\"statuscode\":0,\"sts\":********\"}"},
		MaskCase{"line_ends_around_the_colon", "{\"sts\"\r\n:\r\n\"U0VDUkVU\"}", "{\"sts\"********\"}"},
		MaskCase{"escaped_quote", R"({"sipPassword":"pw with \"quote","sipHost":"h"})", R"({"sipPassword":"********","sipHost":"h"})"},
		MaskCase{"escaped_backslash_then_quote", R"({"sipPassword":"pw\\","sipHost":"h"})", R"({"sipPassword":"********","sipHost":"h"})"},
		MaskCase{"bare_key_without_colon", R"({"statuscode":0, sts "U0VDUkVU"})", R"({"statuscode":0, sts "********"})"},
		MaskCase{"object_value", R"({"sts":{"a":"U0VDUkVU"},"x":1})", R"({"sts":********)"},
		MaskCase{"empty_text", R"({"sts":"","sipHost":"h"})", R"({"sts":""********"sipHost":"h"})"},
		MaskCase{"key_inside_a_secret_value", R"({"sts":"ab lighttanx":"U0VDUkVU"})", R"({"sts":"********":"********"})"},
		MaskCase{"body_keys", "{\"udid\":\"1\", \"token\":\"T\\\"K\", \"newdoortan\":\t\"TAN\" }",
			"{\"udid\":\"1\", \"token\":\"********\", \"newdoortan\":********\" }", kBodySecretKeys}),
	[](const testing::TestParamInfo<MaskCase> &i) { return std::string(i.param.name); });

// Many key occurrences far from the next quote: the masking stays linear (it works out the
// value ends of the whole text at once) and masks the same.
TEST(SecretMaskMany, KeysFarFromTheNextQuote) {
	std::string runs;
	for (int i = 0; i < 400; ++i)
		runs += "sts";
	const std::string text = "{\"x\":\"" + runs + "\",\"sts\":\"U0VDUkVU\",\"sipPassword\":pw\\\"x, \"y\":1}";
	std::string out(4096, '\0');
	_cloudclientSecretMask(text.data(), text.size(), kAnswerSecretKeys, out.data(), out.size());
	// (The last sts of the run is followed by a quote and the comma: the reader would take the
	// comma.)
	EXPECT_STREQ(out.c_str(), "{\"x\":\"sts********\"********\"sts\":\"********\",\"sipPassword\":********\"x, \"y\":1}");
}

TEST(SecretMaskCut, StaysInsideItsOutput) {
	const std::string text = R"({"sts":")" + std::string(100, 'S') + R"("})";
	char out[12];
	std::memset(out, 'x', sizeof out);
	_cloudclientSecretMask(text.c_str(), text.size(), kAnswerSecretKeys, out, sizeof out);
	EXPECT_STREQ(out, R"({"sts":"***)");
}

} // namespace
