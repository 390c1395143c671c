// Look-up of a stored picture by image id.
#include "support/temp_root.h"

#include "content/image_store.h"

#include <pbxhost/embed.h>

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

namespace {

// Runs the picture look-up against a store below a temporary root. The host is started on that
// root before each test and stopped after it. find() checks the return code and hands back the
// path buffer, which starts out empty.
class ImageStoreTest : public ::testing::Test {
protected:
	dwltest::TempRoot root;
	void SetUp() override { ASSERT_EQ(pbxhost::start(root.path()), 0); }
	void TearDown() override { pbxhost::stop(); }
	std::string find(const char *id, int expect) {
		char path[512] = "";
		EXPECT_EQ(_dwlBrokerImageFileFind(id, path, sizeof path), expect) << id;
		return path;
	}
};

TEST_F(ImageStoreTest, FindsByLeadingNumberOnly) {
	for (const char *name : {"170-later.jpg", "1-first.jpg", "0017-Front.jpg", "picture.jpg", "99999999999-x"})
		root.write(std::string("/data/pic_storage/") + name, "jpeg");
	std::string store = root.at("/data/pic_storage/");

	// The id says 17 and the file 0017, so the match goes by value; 170-later.jpg and 1-first.jpg
	// would expose a comparison by text prefix.
	EXPECT_EQ(find("0123456789-17", 0), store + "0017-Front.jpg");
	EXPECT_EQ(find("0123456789-170", 0), store + "170-later.jpg");
	EXPECT_EQ(find("0123456789-1", 0), store + "1-first.jpg");
	// No digits after the dash give 0: the picture whose name starts with no digit.
	EXPECT_EQ(find("0123456789-../../etc/passwd", 0), store + "picture.jpg");
	find("0123456789-18", -1);
	find("no dash here", -1);
	find("0123456789-99999999999", -1); // too large for any picture number
	find("", -1);
}

TEST_F(ImageStoreTest, PathThatDoesNotFitIsNotHandedOut) {
	root.write("/data/pic_storage/42-" + std::string(100, 'n') + ".jpg", "jpeg");
	char path[64] = "";
	// The file name alone has 107 characters, too many for 64 bytes; the result is -1 and the
	// buffer stays empty.
	EXPECT_EQ(_dwlBrokerImageFileFind("u-42", path, sizeof path), -1);
	EXPECT_STREQ(path, "");
}

TEST_F(ImageStoreTest, MissingStore) {
	char path[256];
	EXPECT_EQ(_dwlBrokerImageFileFind("u-1", path, sizeof path), -2);
}

} // namespace
