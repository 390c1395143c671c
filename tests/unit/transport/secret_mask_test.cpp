// Masking of secret values in traced texts: whatever the field reader would take as the value
// of a secret key never appears in the masked text.
#include "transport/json_reader.h"
#include "transport/secret_mask.h"

#include "support/gateway_test.h"

#include <cstring>
#include <string>

namespace {

struct MaskCase {
	const char *name;
	const char *text;
	const char *masked;
};

void PrintTo(const MaskCase &c, std::ostream *os) { *os << c.name; }

class SecretMask : public dwltest::GatewayTest, public testing::WithParamInterface<MaskCase> {};

TEST_P(SecretMask, HidesWhatTheReaderReads) {
	const MaskCase &c = GetParam();
	size_t len = std::strlen(c.text);
	char out[512];
	_cloudclientSecretMask(c.text, len, kAnswerSecretKeys, out, sizeof out);
	EXPECT_STREQ(out, c.masked);
	for (const char *const *key = kAnswerSecretKeys; *key; ++key) {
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
		MaskCase{"two_colons", R"({"sts"::"U0VDUkVU"})", R"({"sts"::"********"})"},
		MaskCase{"unquoted", R"({"sipPassword":secret pass,"x":"y"})", R"({"sipPassword":********"x":"y"})"},
		MaskCase{"inside_other_key", R"({"hosts":"h1","sts":"s1"})", R"({"hosts":"********","sts":"********"})"},
		MaskCase{"word_in_a_value", R"({"name":"sts","doortanx":"T1"})", R"({"name":"sts","doortanx":"********"})"},
		MaskCase{"unterminated", R"({"lighttanx":"T1)", R"({"lighttanx":"********)"},
		MaskCase{"no_secret", R"({"statuscode":-4})", R"({"statuscode":-4})"}),
	[](const testing::TestParamInfo<MaskCase> &i) { return std::string(i.param.name); });

TEST(SecretMaskCut, StaysInsideItsOutput) {
	const std::string text = R"({"sts":")" + std::string(100, 'S') + R"("})";
	char out[12];
	std::memset(out, 'x', sizeof out);
	_cloudclientSecretMask(text.c_str(), text.size(), kAnswerSecretKeys, out, sizeof out);
	EXPECT_STREQ(out, R"({"sts":"***)");
}

} // namespace
