// The dialplan argument splitter.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/pbx.h"

namespace {

struct SplitCase {
	const char *input;
	int remove_chars;
	int max;
	std::vector<std::string> expected;
};

std::vector<std::string> split(const char *input, int remove_chars, int max) {
	std::string buf = input;
	std::vector<char *> args(static_cast<size_t>(max) + 1, nullptr);
	unsigned n = __ast_app_separate_args(buf.data(), ',', remove_chars, args.data(), max);
	std::vector<std::string> out;
	for (unsigned i = 0; i < n; ++i)
		out.emplace_back(args[i]);
	return out;
}

TEST(AppSeparateArgs, SplitsAtCommasWithinTheLimit) {
	const SplitCase cases[] = {
		{"opendoor,token,1", 1, 3, {"opendoor", "token", "1"}},
		{"opendoor, token,1", 1, 3, {"opendoor", " token", "1"}}, // blanks stay
		{"a,b,c,d", 1, 3, {"a", "b", "c,d"}},                    // the last takes the rest
		{"a,b", 1, 3, {"a", "b"}},
		{"a,,c", 1, 3, {"a", "", "c"}},
		{"a,b,", 1, 3, {"a", "b", ""}},
		{"", 1, 3, {}},
		{"whole,text", 1, 1, {"whole,text"}},
		{"\"a,b\",c", 1, 3, {"a,b", "c"}},       // quotes protect and go
		{"\"a,b\",c", 0, 3, {"\"a,b\"", "c"}},   // unless asked to keep them
		{"say \\\"hi\\\",x", 1, 3, {"say \"hi\"", "x"}},
		{"f(a,b),c", 1, 3, {"f(a,b)", "c"}},     // parentheses group too
	};
	for (const auto &c : cases)
		EXPECT_EQ(split(c.input, c.remove_chars, c.max), c.expected) << "input: " << c.input;
}

TEST(AppSeparateArgs, MacroRemovesQuotesAndNullsTheRest) {
	char buf[] = "\"x\",y";
	char *args[4] = {nullptr, nullptr, buf, buf};
	EXPECT_EQ(ast_app_separate_args(buf, ',', args, 4), 2u);
	EXPECT_STREQ(args[0], "x");
	EXPECT_STREQ(args[1], "y");
	EXPECT_EQ(args[2], nullptr);
	EXPECT_EQ(args[3], nullptr);
	EXPECT_EQ(__ast_app_separate_args(nullptr, ',', 1, args, 4), 0u);
	EXPECT_EQ(__ast_app_separate_args(buf, ',', 1, args, 0), 0u);
}

} // namespace
