#include "support/small_fs.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace dwltest {

namespace {

constexpr char kFiller[] = "/.filler";

} // namespace

SmallFileSystem::SmallFileSystem(const std::string &folder, size_t bytes) : folder_(folder) {
	if (geteuid() != 0) {
		why_ = "a full file system needs a mount of its own, which only root may make";
		return;
	}
	// The regular files of the folder, with their modes, to put back onto the new file system.
	struct Kept {
		std::string content;
		fs::perms mode;
	};
	std::map<std::string, Kept> kept;
	std::error_code ec;
	for (const auto &entry : fs::directory_iterator(folder, ec)) {
		if (!entry.is_regular_file())
			continue;
		std::ifstream in(entry.path(), std::ios::binary);
		std::stringstream ss;
		ss << in.rdbuf();
		kept[entry.path().filename().string()] = {ss.str(), entry.status().permissions()};
	}
	std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
	if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
		why_ = std::string("cannot mount a small file system here: ") + std::strerror(errno);
		return;
	}
	mounted_ = true;
	for (const auto &[name, file] : kept) {
		fs::path p = fs::path(folder) / name;
		{
			std::ofstream out(p, std::ios::binary | std::ios::trunc);
			out << file.content;
		}
		fs::permissions(p, file.mode, ec);
	}
}

SmallFileSystem::~SmallFileSystem() {
	if (mounted_)
		::umount2(folder_.c_str(), MNT_DETACH);
}

void SmallFileSystem::fill() {
	int fd = ::open((folder_ + kFiller).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
	if (fd < 0)
		return;
	char block[4096] = {};
	while (::write(fd, block, sizeof block) > 0) {
	}
	// The last part page, a byte at a time.
	while (::write(fd, block, 1) > 0) {
	}
	::close(fd);
}

void SmallFileSystem::free() { ::unlink((folder_ + kFiller).c_str()); }

} // namespace dwltest
