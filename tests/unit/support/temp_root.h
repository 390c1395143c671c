// A fresh temporary root for one test: DWLBROKER_ROOT points at it for the test's process,
// with the folders the module and the host expect. Removed at the end unless the test failed
// and DWL_KEEP_ROOT is set.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace dwltest {

class TempRoot {
public:
	TempRoot();
	~TempRoot();
	TempRoot(const TempRoot &) = delete;
	TempRoot &operator=(const TempRoot &) = delete;

	const std::string &path() const { return path_; }
	// path() + absolute ("/tmp/cmd.fifo").
	std::string at(const std::string &absolute) const { return path_ + absolute; }
	// Writes a file under the root (folders made as needed), with the given mode.
	void write(const std::string &absolute, const std::string &content, unsigned mode = 0644) const;
	std::string read(const std::string &absolute) const;
	bool exists(const std::string &absolute) const;

private:
	std::string path_;
};

// Folder of the source tree / build tree this test was built from.
std::string sourceDir();
std::string binaryDir();

} // namespace dwltest
