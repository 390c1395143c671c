// A small file system of its own (tmpfs) mounted over a folder of a test's root, so that a
// test can fill it up and free it again: the module's writes then meet a real full disk
// (ENOSPC from the kernel), not a stand-in. The files in the folder are copied onto it first.
// Needs root (or CAP_SYS_ADMIN): mounted() is false otherwise, with why() telling the reason
// for the skip. Unmounted when the owner goes.
#pragma once

#include <string>

namespace dwltest {

class SmallFileSystem {
public:
	SmallFileSystem(const std::string &folder, size_t bytes = 64 * 1024);
	~SmallFileSystem();
	SmallFileSystem(const SmallFileSystem &) = delete;
	SmallFileSystem &operator=(const SmallFileSystem &) = delete;

	bool mounted() const { return mounted_; }
	const std::string &why() const { return why_; }
	// Takes every free byte with a filler file (the file system then answers ENOSPC to
	// every write that needs a block); free() removes it again.
	void fill();
	void free();

private:
	std::string folder_;
	std::string why_;
	bool mounted_ = false;
};

} // namespace dwltest
