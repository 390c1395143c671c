// Files replaced whole, and the working copies a crash leaves beside them removed, without
// following anything planted at or beside the path.
#include "support/host_test.h"

#include "common/durable_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class DurableFileTest : public dwltest::HostTest {};

// A folder or a pipe at the path is left alone (a pipe is never opened: it would block), and
// the call fails without a working copy left behind.
TEST_F(DurableFileTest, ReplaceLeavesWhatIsNotAFileAlone) {
	std::string folder = root.at("/etc/folder.tan");
	ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
	std::string fifo = root.at("/etc/fifo.tan");
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	for (const std::string &path : {folder, fifo}) {
		SCOPED_TRACE(path);
		errno = 0;
		EXPECT_EQ(dwl::fileReplace(path, "x", 1), -1);
		EXPECT_EQ(errno, EINVAL);
	}
	struct stat st;
	ASSERT_EQ(lstat(folder.c_str(), &st), 0);
	EXPECT_TRUE(S_ISDIR(st.st_mode));
	ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
	EXPECT_TRUE(S_ISFIFO(st.st_mode));
	EXPECT_EQ(dwl::staleCopiesRemove(root.at("/etc/folder.tan")) + dwl::staleCopiesRemove(fifo), 0);
}

// Only the names of working copies of that very file go: ".NAME." and six letters or digits.
// A link with such a name is removed, what it points to is kept.
TEST_F(DurableFileTest, StaleCopiesOfTheFileAreRemovedAndNothingElse) {
	const std::string dir = "/opt/asterisk/etc/asterisk";
	root.write(dir + "/sip.conf", "[general]\n", 0600);
	root.write(dir + "/.sip.conf.Abc123/sip.conf", "secret=left\n", 0644);
	root.write(dir + "/.sip.conf.Abc123/sip.con~", "secret=left\n", 0644);
	root.write(dir + "/.sip.conf.zz99ZZ", "secret=left\n", 0600);
	root.write("/data/kept/file", "kept");
	ASSERT_EQ(symlink(root.at("/data/kept").c_str(), root.at(dir + "/.sip.conf.Link01").c_str()), 0);
	const char *others[] = {"/.sip.conf.Abc12", "/.sip.conf.Abc1234", "/.sip.conf.Ab-123", "/.other.conf.Abc123",
		"/sip.conf.Abc123", "/.sip.confXAbc123"};
	for (const char *name : others)
		root.write(dir + name, "other");
	bool otherOwner = geteuid() == 0;
	if (otherOwner) {
		root.write(dir + "/.sip.conf.Nobody/sip.conf", "theirs");
		ASSERT_EQ(chown(root.at(dir + "/.sip.conf.Nobody").c_str(), 65534, 65534), 0);
	}

	EXPECT_EQ(dwl::staleCopiesRemove(root.at(dir + "/sip.conf")), 3);
	for (const char *gone : {"/.sip.conf.Abc123", "/.sip.conf.zz99ZZ", "/.sip.conf.Link01"})
		EXPECT_FALSE(root.exists(dir + gone)) << gone;
	EXPECT_TRUE(logged("a working copy of sip.conf left behind"));
	for (const char *name : others)
		EXPECT_TRUE(root.exists(dir + name)) << name;
	EXPECT_EQ(root.read(dir + "/sip.conf"), "[general]\n");
	EXPECT_EQ(root.read("/data/kept/file"), "kept");
	if (otherOwner) {
		EXPECT_EQ(root.read(dir + "/.sip.conf.Nobody/sip.conf"), "theirs");
	}
}

} // namespace
