// A folder of a test's root on a small file system of its own (tmpfs) that the test can fill
// to the last byte and free again: a full disk for real, as a gateway's flash fills. Mounting
// needs root (CI runs as root); elsewhere ready() is false and the test skips.
#pragma once

#include <string>

namespace dwltest {

class FullDisk {
public:
	// Mounts a tmpfs of the given size on folder (made when missing). Whatever the folder
	// held is hidden until the end.
	explicit FullDisk(const std::string &folder, unsigned kib = 256);
	// Unmounts it again (what the test wrote there goes with it).
	~FullDisk();
	FullDisk(const FullDisk &) = delete;
	FullDisk &operator=(const FullDisk &) = delete;

	// False when the file system could not be mounted (not root); why() says why.
	bool ready() const { return mounted_; }
	const std::string &why() const { return why_; }

	// Takes every free byte with a filler file: the next write that needs room fails with ENOSPC.
	void fill();
	// Removes the filler: the space is back.
	void free();

private:
	std::string folder_;
	std::string filler_;
	bool mounted_ = false;
	std::string why_;
};

} // namespace dwltest
