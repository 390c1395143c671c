// The two error files: unlinked, one native code at offset 0.
#include "support/host_test.h"

#include "diagnostics/trace.h"

#include <dirent.h>
#include <sys/stat.h>
#include <string>

namespace {

// Checks the two temporary files of the global table gst_TempFile, one per index, through their
// create, write, read and close calls. A test creates a file, writes a code and reads it back,
// then compares the result, the log line and the table's descriptor and name. Create has to come
// first: a write or read without it is logged as "not created, yet". The table outlives a test, so
// TearDown closes the files before the host goes down.
class ErrorFileTest : public dwltest::HostTest {
protected:
	void TearDown() override {
		_dwlBrokerTempFileClose();
		HostTest::TearDown();
	}
	int filesInTmp() const {
		int n = 0;
		DIR *d = opendir(root.at("/tmp").c_str());
		while (dirent *e = readdir(d))
			n += e->d_name[0] != '.';
		closedir(d);
		return n;
	}
};

TEST_F(ErrorFileTest, CreatedFilesAreUnlinkedAndReadZero) {
	ASSERT_EQ(_dwlBrokerTempFileCreate(0), 0);
	ASSERT_EQ(_dwlBrokerTempFileCreate(1), 0);
	// The folder is empty although both files are open: their names are gone, and the reads below
	// work through the descriptors.
	EXPECT_EQ(filesInTmp(), 0);
	EXPECT_EQ(std::string(gst_TempFile[0].sz_Name).rfind(root.at("/tmp/dwlbrk_err_"), 0), 0u);
	EXPECT_EQ(std::string(gst_TempFile[1].sz_Name).rfind(root.at("/tmp/quv_err_"), 0), 0u);
	EXPECT_EQ(_dwlBrokerTempFileRead(0), 0);
	EXPECT_EQ(_dwlBrokerTempFileRead(1), 0);
	EXPECT_TRUE(logged("QUV error: No error"));
}

TEST_F(ErrorFileTest, CodesAreOverwrittenInPlace) {
	ASSERT_EQ(_dwlBrokerTempFileCreate(0), 0);
	ASSERT_EQ(_dwlBrokerTempFileCreate(1), 0);
	_dwlBrokerTempFileWrite(0, -1002);
	// Replaces -1002. An appending write would leave 8 bytes, and the read would still find -1002
	// at offset 0.
	_dwlBrokerTempFileWrite(0, -4);
	_dwlBrokerTempFileWrite(1, 7);
	EXPECT_EQ(_dwlBrokerTempFileRead(0), -4);
	EXPECT_EQ(_dwlBrokerTempFileRead(1), 7);
	EXPECT_TRUE(logged("QUV error: Couldn't connect to server"));
	struct stat st;
	ASSERT_EQ(fstat(gst_TempFile[0].s32_Fd, &st), 0);
	EXPECT_EQ(st.st_size, 4);
	EXPECT_EQ(st.st_nlink, 0u);
}

TEST_F(ErrorFileTest, RestCodeIsNamed) {
	ASSERT_EQ(_dwlBrokerTempFileCreate(0), 0);
	_dwlBrokerTempFileWrite(0, -4);
	EXPECT_EQ(_dwlBrokerTempFileRead(0), -4);
	EXPECT_TRUE(logged("Dwello broker error: E_RESTCODE_ENOPERM"));
	_dwlBrokerTempFileWrite(0, 0);
	EXPECT_EQ(_dwlBrokerTempFileRead(0), 0);
	EXPECT_TRUE(logged("Dwello broker error: E_RESTCODE_SOK"));
}

TEST_F(ErrorFileTest, SecondCreateKeepsTheFirstFile) {
	ASSERT_EQ(_dwlBrokerTempFileCreate(1), 0);
	int fd = gst_TempFile[1].s32_Fd;
	std::string name = gst_TempFile[1].sz_Name;
	_dwlBrokerTempFileWrite(1, 28);
	// Returns 0 like a first create but must keep descriptor and content: a fresh file would read
	// 0, not 28.
	EXPECT_EQ(_dwlBrokerTempFileCreate(1), 0);
	EXPECT_TRUE(logged("Temp File " + name + " is already created"));
	EXPECT_EQ(gst_TempFile[1].s32_Fd, fd);
	EXPECT_EQ(_dwlBrokerTempFileRead(1), 28);
}

TEST_F(ErrorFileTest, FilesThatDoNotExistAreReported) {
	EXPECT_EQ(_dwlBrokerTempFileCreate(2), -1);
	EXPECT_EQ(_dwlBrokerTempFileCreate(-1), -1);
	_dwlBrokerTempFileWrite(0, 5);
	EXPECT_TRUE(logged("Temp File /tmp/dwlbrk_err_XXXXXX is not created, yet"));
	// The same 0 as for a stored code 0; the log line tells the two apart.
	EXPECT_EQ(_dwlBrokerTempFileRead(1), 0);
	EXPECT_TRUE(logged("Temp File /tmp/quv_err_XXXXXX is not created, yet"));
	_dwlBrokerTempFileWrite(2, 5);
	EXPECT_EQ(_dwlBrokerTempFileRead(7), 0);
}

TEST_F(ErrorFileTest, UncreatableFileIsReported) {
	rmdir(root.at("/tmp").c_str());
	EXPECT_EQ(_dwlBrokerTempFileCreate(0), -1);
	EXPECT_TRUE(logged("Cannot open temporary file " + root.at("/tmp/dwlbrk_err_")));
	// -1 marks an index that has no open file.
	EXPECT_EQ(gst_TempFile[0].s32_Fd, -1);
}

} // namespace
