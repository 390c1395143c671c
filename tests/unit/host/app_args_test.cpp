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
		{"[a,b],c", 1, 3, {"[a,b]", "c"}},       // and brackets
		{"f([a,b),c]),d", 1, 3, {"f([a,b),c])", "d"}}, // each kind counted on its own
		{"\"(\",a,b", 1, 3, {"(,a,b"}},          // counted inside quotes too: the '(' stays open
		{"\"[\"],a", 1, 3, {"[]", "a"}},          // and closes outside them
		{"a\\,b,c", 1, 3, {"a,b", "c"}},         // a backslash keeps the next character
		{"a\\\\,b", 1, 3, {"a\\", "b"}},         // also a backslash
		{"a\\,b,c", 0, 3, {"a\\", "b", "c"}},     // only when asked to remove characters
		{"a,", 1, 3, {"a", ""}},                 // a trailing delimiter: one more, empty
		{",", 1, 3, {"", ""}},
		{"a,b,c,", 1, 3, {"a", "b", "c,"}},      // the last slot takes it as text
		{"x\"y,z\"w", 1, 2, {"xy,zw"}},          // quotes inside a word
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

TEST(AppSeparateArgs, TheArrayIsClearedFirst) {
	char buf[] = "a";
	char *args[3] = {buf, buf, buf};
	EXPECT_EQ(ast_app_separate_args(buf, ',', args, 3), 1u);
	EXPECT_EQ(args[1], nullptr);
	EXPECT_EQ(args[2], nullptr);
	char empty[] = "";
	args[0] = buf;
	EXPECT_EQ(ast_app_separate_args(empty, ',', args, 3), 0u);
	EXPECT_EQ(args[0], nullptr);
}

// The declared argument struct of a dialplan application: the named members over argv.
TEST(AppSeparateArgs, DeclaredArgumentsTakeTheirSlots) {
	char parse[] = "opendoor,\"tok,en\",[1,2],rest,more";
	AST_DECLARE_APP_ARGS(args, AST_APP_ARG(function); AST_APP_ARG(token); AST_APP_ARG(door); AST_APP_ARG(rest););
	AST_STANDARD_APP_ARGS(args, parse);
	EXPECT_EQ(args.argc, 4u);
	EXPECT_STREQ(args.function, "opendoor");
	EXPECT_STREQ(args.token, "tok,en");
	EXPECT_STREQ(args.door, "[1,2]");
	EXPECT_STREQ(args.rest, "rest,more");

	char two[] = "a";
	AST_DECLARE_APP_ARGS(few, AST_APP_ARG(first); AST_APP_ARG(second););
	AST_STANDARD_APP_ARGS(few, two);
	EXPECT_EQ(few.argc, 1u);
	EXPECT_STREQ(few.first, "a");
	EXPECT_EQ(few.second, nullptr);
}

} // namespace
