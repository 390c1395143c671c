// The configuration reader and writer: round trip, missing against invalid, update and delete.
#include "support/host_test.h"

#include <pbxhost/embed.h>

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "common/pbx.h"

namespace {

// Takes configuration text through the ast_config calls and back: a test writes a file below the
// host's root, loads it into a tree, looks at or changes its sections and entries, then saves it
// and compares the text or a second load. A load gives either a tree or one of two status values,
// so the status has to be ruled out before the tree is used. The test owns a loaded tree and ends
// it with ast_config_destroy. Entries and sections found in it belong to the tree and are gone
// after that, or earlier if they are replaced or deleted.
const char *kDir = "/opt/asterisk/etc/asterisk/";

class ConfigTest : public dwltest::HostTest {
protected:

	void write(const std::string &name, const std::string &text) { root.write(kDir + name, text); }
	std::string read(const std::string &name) { return root.read(kDir + name); }

	// Loads with comments unless told otherwise, since a save can write back only comments that
	// were kept at loading. The bare name is looked up in the configuration folder, where write()
	// puts its files.
	ast_config *load(const std::string &name, unsigned flags = CONFIG_FLAG_WITHCOMMENTS) {
		return ast_config_load2(name.c_str(), "test", ast_flags{flags});
	}

	// The entries of a section as (name, value) pairs, "=>" entries marked with a leading '>'.
	static std::vector<std::pair<std::string, std::string>> entries(ast_config *cfg, const char *section) {
		std::vector<std::pair<std::string, std::string>> out;
		// Browsing an absent section gives a null pointer, so the result is then empty. The order
		// is that of the file, and repeated names stay separate pairs.
		for (ast_variable *v = ast_variable_browse(cfg, section); v; v = v->next)
			out.emplace_back(std::string(v->object ? ">" : "") + v->name, v->value);
		return out;
	}

	// The saved text without the generated header.
	static std::string body(const std::string &text) {
		std::string out;
		size_t pos = 0;
		while (pos < text.size()) {
			size_t nl = text.find('\n', pos);
			// Takes the line with its line end, or the rest of the text if there is none. For
			// "ab\ncd" the first round finds nl = 2, takes "ab\n" and goes on at 3; the second
			// takes "cd" and moves pos to 5, the end.
			std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos + 1);
			// Header lines start with ";!". Dropping them lets two saves be compared whatever the
			// header says.
			if (line.compare(0, 2, ";!") != 0)
				out += line;
			pos = nl == std::string::npos ? text.size() : nl + 1;
		}
		return out;
	}
};

using Entries = std::vector<std::pair<std::string, std::string>>;

// Holds one sample of each form the reader must handle: a comment before a section and one behind
// a value, "=" with and without blanks, a value with leading zeros, an escaped semicolon, a block
// comment over two lines, a "=>" entry and an empty value.
const char *kSample =
	"; the broker's settings\n"
	"[cloud]\n"
	"enable = yes ; switched on by the installer\n"
	"srv_url=https://127.0.0.1:8443/quv\n"
	"  uid  =   0009200000001  \n"
	"note = semi\\;colon\n"
	"\n"
	";-- a block\n"
	"   comment --;\n"
	"[general]\n"
	"register => user:pw@host/id\n"
	"empty =\n";

TEST_F(ConfigTest, ReadsSectionsEntriesAndObjects) {
	write("dwlbroker.conf", kSample);
	ast_config *cfg = load("dwlbroker.conf");
	ASSERT_NE(cfg, CONFIG_STATUS_FILEMISSING);
	ASSERT_NE(cfg, CONFIG_STATUS_FILEINVALID);
	// Blanks around names and values are gone, but the zeros of uid stay because values are text.
	// The escaped semicolon has become part of the value instead of starting a comment.
	EXPECT_EQ(entries(cfg, "cloud"), (Entries{{"enable", "yes"},
						 {"srv_url", "https://127.0.0.1:8443/quv"},
						 {"uid", "0009200000001"},
						 {"note", "semi;colon"}}));
	EXPECT_EQ(entries(cfg, "general"), (Entries{{">register", "user:pw@host/id"}, {"empty", ""}}));
	EXPECT_NE(ast_category_get(cfg, "CLOUD"), nullptr); // section names ignore case
	EXPECT_EQ(ast_category_get(cfg, "absent"), nullptr);
	EXPECT_EQ(ast_variable_browse(cfg, "absent"), nullptr);
	EXPECT_EQ(ast_variable_browse(cfg, "cloud")->lineno, 3);
	ast_config_destroy(cfg);
}

TEST_F(ConfigTest, SaveRoundTripKeepsEntriesAndCommentsAndNamesTheGenerator) {
	write("dwlbroker.conf", kSample);
	ast_config *cfg = load("dwlbroker.conf");
	ASSERT_NE(cfg, CONFIG_STATUS_FILEINVALID);
	ASSERT_EQ(ast_config_text_file_save("dwlbroker.conf", cfg, "AppDwlbroker"), 0);
	std::string first = read("dwlbroker.conf");
	EXPECT_NE(first.find(";! Generator: AppDwlbroker\n"), std::string::npos) << first;
	EXPECT_NE(first.find("; the broker's settings\n[cloud]"), std::string::npos) << first;
	EXPECT_NE(first.find("enable = yes ; switched on by the installer\n"), std::string::npos) << first;
	// In memory the value is "semi;colon". The save has to put the backslash back, or the next
	// load would take ";colon" for a comment.
	EXPECT_NE(first.find("note = semi\\;colon\n"), std::string::npos) << first;
	EXPECT_NE(first.find("register => user:pw@host/id\n"), std::string::npos) << first;

	// The first tree stays alive beside the second, so that both can be compared entry by entry.
	ast_config *again = load("dwlbroker.conf");
	ASSERT_NE(again, CONFIG_STATUS_FILEINVALID);
	EXPECT_EQ(entries(again, "cloud"), entries(cfg, "cloud"));
	EXPECT_EQ(entries(again, "general"), entries(cfg, "general"));
	// A second save writes the same file: no header or blank lines pile up.
	ASSERT_EQ(ast_config_text_file_save("dwlbroker.conf", again, "AppDwlbroker"), 0);
	EXPECT_EQ(body(read("dwlbroker.conf")), body(first));
	ast_config_destroy(again);
	ast_config_destroy(cfg);
}

TEST_F(ConfigTest, CommentsAreSavedOnlyForAConfigurationLoadedWithThem) {
	write("dwlbroker.conf", kSample);
	// Flags 0: the comments are not kept, so the save below has none to write.
	ast_config *cfg = load("dwlbroker.conf", 0);
	ASSERT_EQ(ast_config_text_file_save("dwlbroker.conf", cfg, "AppDwlbroker"), 0);
	ast_config_destroy(cfg);
	std::string text = body(read("dwlbroker.conf"));
	// The plain form of a save: a blank line before each section and blanks around "=", also where
	// the source had none, as in srv_url. "=>" is kept, and the empty value leaves a blank at the
	// line's end.
	EXPECT_EQ(text, "\n[cloud]\nenable = yes\nsrv_url = https://127.0.0.1:8443/quv\nuid = 0009200000001\nnote = semi\\;colon\n"
			"\n[general]\nregister => user:pw@host/id\nempty = \n");
}

TEST_F(ConfigTest, UpdateTakesANewEntryInTheOldOnesPlace) {
	write("dwlbroker.conf", "[cloud]\n; the identity\nuid = 0000000000 ; from the radio\nphase = 4\n");
	ast_config *cfg = load("dwlbroker.conf");
	ast_variable *before = ast_variable_browse(cfg, "cloud");
	EXPECT_STREQ(before->file, root.at(std::string(kDir) + "dwlbroker.conf").c_str());
	// The null pointer stands for no condition on the old value, so the name alone decides.
	ASSERT_EQ(ast_variable_update(ast_category_get(cfg, "cloud"), "uid", "0009212345", nullptr, 0), 0);
	// The old node is freed (the PBX does so too); the list holds a new one with its place,
	// file, line and comments.
	ast_variable *after = ast_variable_browse(cfg, "cloud");
	// Compares addresses only; before must not be read through any more. The two differ because
	// the new node takes over the old one's data and so exists before the old one is freed.
	EXPECT_NE(after, before);
	EXPECT_STREQ(after->value, "0009212345");
	EXPECT_EQ(after->lineno, 3);
	EXPECT_STREQ(after->next->name, "phase");
	ASSERT_EQ(ast_config_text_file_save("dwlbroker.conf", cfg, "AppDwlbroker"), 0);
	ast_config_destroy(cfg);
	EXPECT_EQ(body(read("dwlbroker.conf")), "\n[cloud]\n; the identity\nuid = 0009212345 ; from the radio\nphase = 4\n");
}

TEST_F(ConfigTest, SaveKeepsTheFileModeAndRefusesAFolderItCannotWrite) {
	write("secret.conf", "[a]\nk = v\n");
	// Set before the save, which must carry the mode over: a file made anew with default rights
	// could open a private configuration to other users.
	chmod(root.at(std::string(kDir) + "secret.conf").c_str(), 0600);
	ast_config *cfg = load("secret.conf");
	ASSERT_EQ(ast_config_text_file_save("secret.conf", cfg, "test"), 0);
	struct stat st;
	ASSERT_EQ(stat(root.at(std::string(kDir) + "secret.conf").c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0600u);
	// The folder does not exist, so nothing can be written. The tree survives the failed save and
	// still has to be destroyed.
	EXPECT_EQ(ast_config_text_file_save("no/such/folder.conf", cfg, "test"), -1);
	ast_config_destroy(cfg);
}

TEST_F(ConfigTest, MissingFileIsNotAnInvalidFile) {
	EXPECT_EQ(load("absent.conf"), CONFIG_STATUS_FILEMISSING);
	// A file without content is a valid configuration with no sections, so it loads as a tree that
	// must be destroyed.
	write("empty.conf", "");
	ast_config *cfg = load("empty.conf");
	ASSERT_NE(cfg, CONFIG_STATUS_FILEMISSING);
	ASSERT_NE(cfg, CONFIG_STATUS_FILEINVALID);
	EXPECT_EQ(ast_variable_browse(cfg, "cloud"), nullptr);
	ast_config_destroy(cfg);
}

TEST_F(ConfigTest, MalformedFilesAreInvalidWithAMessage) {
	// The binary case states its length because a plain C string would end at the null byte and
	// leave a valid "enable = y". The 22 bytes are 8 for the section line, 10 for "enable = y",
	// the null byte and 3 for the rest.
	const std::pair<const char *, std::string> cases[] = {
		{"no closing bracket", "[cloud\nenable = yes\n"},
		{"entry before any section", "enable = yes\n[cloud]\n"},
		{"entry without equal sign", "[cloud]\nenable yes\n"},
		{"entry without a name", "[cloud]\n= yes\n"},
		{"empty section name", "[]\n"},
		{"text after the section", "[cloud] junk\n"},
		{"binary content", std::string("[cloud]\nenable = y\0es\n", 22)},
	};
	for (const auto &c : cases) {
		write("bad.conf", c.second);
		// Each case uses the same file name, so a message left from the case before would satisfy
		// the check below.
		pbxhost::log_clear();
		EXPECT_EQ(load("bad.conf"), CONFIG_STATUS_FILEINVALID) << c.first;
		EXPECT_TRUE(pbxhost::log_wait("bad.conf is invalid", 0)) << c.first;
	}
	// A folder where the file should be cannot be read as a configuration either.
	ASSERT_EQ(mkdir(root.at(std::string(kDir) + "folder.conf").c_str(), 0755), 0);
	// The path exists, so the answer is "invalid" and not "missing".
	EXPECT_EQ(load("folder.conf"), CONFIG_STATUS_FILEINVALID);
}

TEST_F(ConfigTest, UpdateReplacesTheFirstMatchingEntryOnly) {
	write("dwlbroker.conf", "[cloud]\nuid = 0000000000\nphase = 4\nphase = 5\n");
	ast_config *cfg = load("dwlbroker.conf");
	ast_category *cloud = ast_category_get(cfg, "cloud");
	ASSERT_NE(cloud, nullptr);
	// Names are matched without case, and the entry keeps its own spelling: it is still "uid"
	// below.
	EXPECT_EQ(ast_variable_update(cloud, "UID", "0009212345", nullptr, 0), 0);
	// The fourth argument is the value the old entry must have. It passes over "phase = 4" and
	// changes the second phase entry.
	EXPECT_EQ(ast_variable_update(cloud, "phase", "0", "5", 0), 0); // only the one with value 5
	EXPECT_EQ(ast_variable_update(cloud, "enable", "no", nullptr, 0), -1); // not added
	EXPECT_EQ(ast_variable_update(nullptr, "uid", "x", nullptr, 0), -1);
	EXPECT_EQ(entries(cfg, "cloud"), (Entries{{"uid", "0009212345"}, {"phase", "4"}, {"phase", "0"}}));
	ASSERT_EQ(ast_config_text_file_save("dwlbroker.conf", cfg, "AppDwlbroker"), 0);
	ast_config_destroy(cfg);

	// Loads the saved file to show that the changes reached it in the same order, not just the
	// tree in memory.
	cfg = load("dwlbroker.conf");
	EXPECT_EQ(entries(cfg, "cloud"), (Entries{{"uid", "0009212345"}, {"phase", "4"}, {"phase", "0"}}));
	ast_config_destroy(cfg);
}

TEST_F(ConfigTest, DeleteRemovesEntriesAndSections) {
	write("sip.conf",
		"[general]\nregister => a@b/c\nbindport = 5060\n; kept\nregister => d@e/f\n"
		"[sip_quv_in]\nhost = q\n[other]\nx = 1\n");
	ast_config *cfg = load("sip.conf");
	ast_category *general = ast_category_get(cfg, "general");
	// One call removes both register entries, unlike an update, which changes a single one. That
	// is why the same call finds nothing the second time and returns -1.
	EXPECT_EQ(ast_variable_delete(general, "register", nullptr, nullptr), 0);
	EXPECT_EQ(ast_variable_delete(general, "register", nullptr, nullptr), -1);
	EXPECT_EQ(ast_variable_delete(general, "bindport", "5061", nullptr), -1); // value must match
	EXPECT_EQ(entries(cfg, "general"), (Entries{{"bindport", "5060"}}));
	EXPECT_EQ(ast_category_delete(cfg, "sip_quv_in"), 0);
	EXPECT_EQ(ast_category_delete(cfg, "sip_quv_in"), -1);
	// Sections are looked up anew after the deletion; a pointer to the deleted one would no longer
	// be valid.
	EXPECT_EQ(ast_category_get(cfg, "sip_quv_in"), nullptr);
	ASSERT_EQ(ast_config_text_file_save("sip.conf", cfg, "AppDwlbroker"), 0);
	ast_config_destroy(cfg);

	std::string text = read("sip.conf");
	EXPECT_EQ(text.find("register"), std::string::npos) << text;
	EXPECT_EQ(text.find("sip_quv_in"), std::string::npos) << text;
	EXPECT_NE(text.find("; kept\n"), std::string::npos) << text; // the note of a removed entry stays
	// The section behind the deleted one must come through the save whole.
	cfg = load("sip.conf");
	EXPECT_EQ(entries(cfg, "other"), (Entries{{"x", "1"}}));
	ast_config_destroy(cfg);
}

TEST_F(ConfigTest, AbsoluteNamesLiveUnderTheRoot) {
	write("sip.conf", "[general]\nk = v\n");
	ast_config *cfg = ast_config_load2("/opt/asterisk/etc/asterisk/sip.conf", "test", ast_flags{0});
	ASSERT_NE(cfg, CONFIG_STATUS_FILEMISSING);
	ast_config_destroy(cfg);
	// The same file by its real path. A name that already starts with the root is taken as it is;
	// putting the root in front again would lead to a missing file.
	std::string rooted = root.at("/opt/asterisk/etc/asterisk/sip.conf");
	cfg = ast_config_load2(rooted.c_str(), "test", ast_flags{0});
	ASSERT_NE(cfg, CONFIG_STATUS_FILEMISSING);
	ast_config_destroy(cfg);
	// Statuses are not configurations (untyped pointers, as in the PBX): destroying one is a no-op.
	ast_config_destroy(static_cast<ast_config *>(CONFIG_STATUS_FILEMISSING));
	ast_config_destroy(static_cast<ast_config *>(CONFIG_STATUS_FILEINVALID));
}

} // namespace
