#include "support/full_disk.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/mount.h>
#include <unistd.h>

namespace dwltest {

FullDisk::FullDisk(const std::string &folder, unsigned kib) : folder_(folder), filler_(folder + "/.filler") {
	std::error_code ec;
	std::filesystem::create_directories(folder_, ec);
	if (geteuid() != 0) {
		why_ = "a full disk needs a file system of its own, which only root may mount";
		return;
	}
	std::string options = "size=" + std::to_string(kib) + "k,mode=0755";
	if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
		why_ = std::string("cannot mount a tmpfs on ") + folder_ + ": " + std::strerror(errno);
		return;
	}
	mounted_ = true;
}

FullDisk::~FullDisk() {
	if (mounted_)
		::umount2(folder_.c_str(), MNT_DETACH);
}

void FullDisk::fill() {
	int fd = ::open(filler_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
	if (fd < 0)
		return;
	static const char block[4096] = {};
	// Whole blocks first, then single bytes for the rest of a partly used block.
	for (size_t size : {sizeof block, size_t{1}})
		while (::write(fd, block, size) == static_cast<ssize_t>(size)) {
		}
	::close(fd);
}

void FullDisk::free() { ::unlink(filler_.c_str()); }

} // namespace dwltest
